// The spam throttle's tick over the counters, as the 15-second timer drives it.
#include "DispatchFixture.h"
#include "i18n/Translate.h"
#include <QFile>
#include <QtTest>

using namespace qp;
using qp::test::DispatchFixture;

namespace {

// A snapshot of four throttle counters.
struct Marks {
    bool hold, needReset;
    int burst, sentAtLastTick;
};

Marks CurrentMarks()
{
    // All four fields are read under one lock, so they come from the same moment.
    QMutexLocker locker(&Counters().lock);
    const RunCounters &c = Counters();
    return {c.ThrottleHold, c.SlotsNeedReset, c.BurstCount, c.SentAtLastTick};
}

void SetBursts(int bursts)
{
    QMutexLocker locker(&Counters().lock);
    Counters().BurstCount = bursts;
}

} // namespace

class TestThrottle : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tick_data();
    void tick();
    void penaltyHoldsSlotsOfFinishingJobs();
    void penaltyEndGivesSlotsBackAndResetRepairsTheCount();
    void burstOnTheTickThatEndsAPenalty();
    void maxThreadsFromTheFileTakenIntoRange_data();
    void maxThreadsFromTheFileTakenIntoRange();
};

// interval is the timer interval the tick runs at. 15000 is the normal check, and any other value
// is a penalty in progress. next is the interval the tick returns.
void TestThrottle::tick_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("burstsBefore");
    QTest::addColumn<int>("finished");
    QTest::addColumn<int>("next");
    QTest::addColumn<bool>("hold");
    QTest::addColumn<bool>("needReset");
    QTest::addColumn<int>("freeSlots");
    QTest::addColumn<QString>("log");

    const QString first = Format(texts::Log004, {QStringLiteral("1")});
    QTest::newRow("19 finished: nothing") << 15000 << 0 << 19 << 15000 << false << false << 3 << QString();
    // 20 finished in one check starts a penalty. The penalty lasts one minute per burst counted,
    // and the drain leaves 0 slots.
    QTest::newRow("20 finished: one minute") << 15000 << 0 << 20 << 60000 << true << false << 0 << first;
    // With b bursts before, the new penalty lasts b + 1 minutes: 1 gives 120000 and 4 gives
    // 300000.
    QTest::newRow("second burst: two minutes")
        << 15000 << 1 << 25 << 120000 << true << false << 0 << Format(texts::Log004, {QStringLiteral("2")});
    QTest::newRow("fifth burst: five minutes")
        << 15000 << 4 << 20 << 300000 << true << false << 0 << Format(texts::Log004, {QStringLiteral("5")});
    // The penalty's own slots were taken at its start: the count was 0.
    QTest::newRow("penalty ends") << 60000 << 1 << 3 << 15000 << false << true << 3 << QString();
}

void TestThrottle::tick()
{
    QFETCH(int, interval);
    QFETCH(int, burstsBefore);
    QFETCH(int, finished);
    QFETCH(int, next);
    QFETCH(bool, hold);
    QFETCH(bool, needReset);
    QFETCH(int, freeSlots);
    QFETCH(QString, log);

    DispatchFixture f(3);
    SetBursts(burstsBefore);
    // A running penalty drained every slot at its start, so DrainSlots(30) empties the 3 here.
    if (interval != 15000)
        DrainSlots(30);
    // The finished count is recorded as sentAtLastTick, so the next tick measures only what
    // finished after it.
    DispatchFixture::AddFinished(finished);
    QCOMPARE(NoSpamTimerTimer(interval), next);
    const Marks marks = CurrentMarks();
    QCOMPARE(marks.hold, hold);
    QCOMPARE(ThrottleHoldSet(), hold);  // the main window refuses to close while set
    QCOMPARE(marks.needReset, needReset);
    QCOMPARE(marks.sentAtLastTick, finished);
    QCOMPARE(FreeDeliverySlots(), freeSlots);
    QCOMPARE(f.desktop->logTexts(), log.isEmpty() ? QStringList() : QStringList{log});

    // The next check counts from here: 19 more finish nothing.
    DispatchFixture::AddFinished(19);
    QCOMPARE(NoSpamTimerTimer(15000), 15000);
}

// Three deliveries start and two wait. The penalty empties the free count, and the two finishing
// jobs do not return their slots.
void TestThrottle::penaltyHoldsSlotsOfFinishingJobs()
{
    DispatchFixture f(3);
    int started = 0;
    SetSenderStarter([&](int) { WhenDeliverySlotFree([&] { ++started; }); });
    DispatchFixture::AddWaiting(5);
    for (int n = 1; n <= 5; ++n)
        DispatchSpoolFile(n);
    QCOMPARE(started, 3);
    DispatchFixture::AddFinished(20);
    QCOMPARE(NoSpamTimerTimer(15000), 60000);
    DispatchFixture::FinishJob();
    DispatchFixture::FinishJob();
    QCOMPARE(FreeDeliverySlots(), 0);
    QCOMPARE(started, 3);  // new deliveries wait for the penalty's end
    // At the penalty's end 3 slots come back. Two go to the waiting deliveries and one stays free.
    QCOMPARE(NoSpamTimerTimer(60000), 15000);
    QCOMPARE(started, 5);
    QCOMPARE(FreeDeliverySlots(), 1);
}

// Deliveries still running at the end of a penalty give their slots back on
// top of the MaxThreads given back; the count is repaired once nothing waits.
void TestThrottle::penaltyEndGivesSlotsBackAndResetRepairsTheCount()
{
    DispatchFixture f(3);
    int started = 0;
    SetSenderStarter([&](int) { WhenDeliverySlotFree([&] { ++started; }); });
    DispatchFixture::AddWaiting(3);
    for (int n = 1; n <= 3; ++n)
        DispatchSpoolFile(n);
    DispatchFixture::AddFinished(20);
    // The penalty begins with 0 free slots, and its end gives back 3 even though the three
    // deliveries are still running.
    NoSpamTimerTimer(15000);
    QCOMPARE(NoSpamTimerTimer(60000), 15000);
    QCOMPARE(FreeDeliverySlots(), 3);
    DispatchFixture::FinishJob();
    DispatchFixture::FinishJob();
    // Two finishes add their slots on top, which gives 5, above MaxThreads.
    QCOMPARE(FreeDeliverySlots(), 5);
    DispatchFixture::FinishJob();
    // The third finish empties the queue, so the count is reset to 3 and the reset flag is
    // cleared.
    QCOMPARE(FreeDeliverySlots(), 3);
    QVERIFY(!CurrentMarks().needReset);
}

// A new burst of 20 during the penalty means its last tick starts a second, two-minute penalty.
// That penalty takes back the slots just given back, so the waiting callback does not run until it
// ends.
void TestThrottle::burstOnTheTickThatEndsAPenalty()
{
    DispatchFixture f(3);
    int started = 0;
    DispatchFixture::AddFinished(20);
    QCOMPARE(NoSpamTimerTimer(15000), 60000);
    WhenDeliverySlotFree([&] { ++started; });
    DispatchFixture::AddFinished(20);
    QCOMPARE(NoSpamTimerTimer(60000), 120000);
    QCOMPARE(started, 0);  // the slots just given back are taken again at once
    QCOMPARE(FreeDeliverySlots(), 0);
    const Marks marks = CurrentMarks();
    QVERIFY(marks.hold);
    QVERIFY(marks.needReset);
    QCOMPARE(marks.burst, 2);
    QCOMPARE(NoSpamTimerTimer(120000), 15000);
    QCOMPARE(started, 1);
}

void TestThrottle::maxThreadsFromTheFileTakenIntoRange_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("slots");
    // A value of 0 loads as 1 slot and 12 loads as 9.
    QTest::newRow("0: deliveries still start") << QByteArray("0") << 1;
    QTest::newRow("12: the penalty still ends") << QByteArray("12") << 9;
}

// A MaxThreads outside 1 to 9 in the file: mail is still delivered, and the
// slots come back after a penalty.
void TestThrottle::maxThreadsFromTheFileTakenIntoRange()
{
    QFETCH(QByteArray, text);
    QFETCH(int, slots);
    DispatchFixture f(3);
    QFile file(SettingsPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A settings file with a single key and CRLF line ends.
    file.write("[Configuration]\r\nMaxThreads=" + text + "\r\n");
    file.close();
    LoadOptions();
    // The fixture's slots are dropped and recreated from the loaded value, so the free count shows
    // the value after it was taken into range.
    ReleaseDeliverySlots();
    CreateDeliverySlots(CurrentOptions()->MaxThreads);
    QCOMPARE(FreeDeliverySlots(), slots);

    int started = 0;
    SetSenderStarter([&](int) { WhenDeliverySlotFree([&] { ++started; }); });
    DispatchFixture::AddWaiting(10);
    for (int n = 1; n <= 10; ++n)
        DispatchSpoolFile(n);
    QCOMPARE(started, slots);
    DispatchFixture::AddFinished(20);
    QCOMPARE(NoSpamTimerTimer(15000), 60000);
    for (int i = 0; i < slots; ++i)
        DispatchFixture::FinishJob();
    QCOMPARE(NoSpamTimerTimer(60000), 15000);
    // For 1 slot: one delivery ran, its finished slot was held, and the end of the penalty gives
    // back one, so 2 have started. For 9: 9 ran and 9 are given back, but only one delivery still
    // waits, so 10 have started.
    QCOMPARE(started, std::min(10, 2 * slots));  // the penalty ended: slots again
    // Each finish must start another delivery. If one does not, QVERIFY fails and returns, which
    // also ends the loop.
    while (started < 10) {
        const int before = started;
        DispatchFixture::FinishJob();
        QVERIFY(started > before || started == 10);
    }
}

QTEST_GUILESS_MAIN(TestThrottle)
#include "tst_throttle.moc"
