// Dispatch, completion, the status line and the delivery slots.
#include "DispatchFixture.h"
#include "i18n/Translate.h"
#include <QThreadPool>
#include <QtTest>
#include <atomic>

using namespace qp;
using qp::test::DispatchFixture;

// Each private slot runs as one test case, and each case builds its own DispatchFixture, so
// counters, slots and the recorded desktop start fresh every time.
class TestDispatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void semaphoreRules_data();
    void semaphoreRules();
    void statusLineAfterTwoOfThreeFinished();
    void dispatchGoesThroughTheStarter();
    void refusedDispatchCountsAsFinished();
    void tenFilesThreeSlots();
    void atMostMaxThreadsRunOnWorkers();
    void emptyQueueMarksIdleAndResetsSlots();
    void applyMaxThreadsRaisesAndLowers();
    void releasedSlotsStartNothing();
};

// Columns: the free slots the fixture starts with, how many to give back and whether that is
// accepted, how many to drain and how many are actually taken, and the free count at the end. The
// maximum is 9: in the second row 3 + 7 = 10 would pass it, so nothing is added and the count
// stays at 3.
void TestDispatch::semaphoreRules_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("giveBack");
    QTest::addColumn<bool>("given");
    QTest::addColumn<int>("drain");
    QTest::addColumn<int>("drained");
    QTest::addColumn<int>("end");
    QTest::newRow("give back within the maximum") << 3 << 6 << true << 0 << 0 << 9;
    QTest::newRow("past 9 fails as a whole") << 3 << 7 << false << 0 << 0 << 3;
    QTest::newRow("drain takes what is free") << 4 << 0 << true << 30 << 4 << 0;
    QTest::newRow("drain takes no more than asked") << 5 << 0 << true << 2 << 2 << 3;
}

// The give-back runs before the drain. Rows with a drain of 0 expect 0 to be taken, so those rows
// check only the give-back rule.
void TestDispatch::semaphoreRules()
{
    QFETCH(int, start);
    QFETCH(int, giveBack);
    QFETCH(bool, given);
    QFETCH(int, drain);
    QFETCH(int, drained);
    QFETCH(int, end);
    DispatchFixture f(start);
    QCOMPARE(GiveBackSlots(giveBack), given);
    QCOMPARE(DrainSlots(drain), drained);
    QCOMPARE(FreeDeliverySlots(), end);
}

// Each SpoolFileDone moves one file from waiting to sent and writes a new status line. The desktop
// is marked idle only when the waiting count reaches 0.
void TestDispatch::statusLineAfterTwoOfThreeFinished()
{
    DispatchFixture f(3);
    DispatchFixture::AddWaiting(3);
    SpoolFileDone();
    SpoolFileDone();
    QCOMPARE(f.desktop->statusLines().last(), QStringLiteral("2 enviados, 1 esperando"));
    QCOMPARE(f.desktop->idleCount(), 0);
    // The third finish brings the waiting count to 0. That marks idle exactly once, which is why
    // idleCount goes from 0 to 1.
    SpoolFileDone();
    QCOMPARE(f.desktop->statusLines().last(), QStringLiteral("3 enviados, 0 esperando"));
    QCOMPARE(f.desktop->idleCount(), 1);
}

// DispatchSpoolFile hands the number to whatever starter is set at that moment. A number
// dispatched before any starter exists is not replayed to a starter set later.
void TestDispatch::dispatchGoesThroughTheStarter()
{
    DispatchFixture f(3);
    DispatchSpoolFile(1);  // no starter yet: the number just waits
    QList<int> started;
    SetSenderStarter([&](int n) { started << n; });
    DispatchSpoolFile(2);
    DispatchSpoolFile(3);
    // 1 is absent because it was dispatched while no starter was set.
    QCOMPARE(started, (QList<int>{2, 3}));
}

// A refused dispatch logs two lines tagged with the file's number, beeps once and counts the file
// as finished. It neither takes a slot nor returns one, so the free count stays at 3.
void TestDispatch::refusedDispatchCountsAsFinished()
{
    DispatchFixture f(3);
    // One file is waiting so that the refusal can turn it into 1 sent and 0 waiting.
    DispatchFixture::AddWaiting();
    RefuseDispatch(7);
    QCOMPARE(f.desktop->logTexts(),
             (QStringList{QStringLiteral("[7] ") + Text(texts::Log012), QStringLiteral("[7] ") + Text(texts::Dialogs006)}));
    QCOMPARE(f.desktop->beepCount(), 1);
    QCOMPARE(f.desktop->statusLines().last(), QStringLiteral("1 enviados, 0 esperando"));
    QCOMPARE(FreeDeliverySlots(), 3);
}

void TestDispatch::tenFilesThreeSlots()
{
    DispatchFixture f(3);
    QList<int> started;
    // n is captured by value because the callback may run long after this starter call has
    // returned, when a later FinishJob frees a slot.
    SetSenderStarter([&](int n) { WhenDeliverySlotFree([&started, n] { started << n; }); });
    DispatchFixture::AddWaiting(10);
    for (int n = 1; n <= 10; ++n)
        DispatchSpoolFile(n);
    // With three slots only the first three callbacks run at once. The other seven queue up in
    // dispatch order.
    QCOMPARE(started, (QList<int>{1, 2, 3}));
    QCOMPARE(JobsWaitingForSlot(), 7);
    // The three slots are held by running jobs, so none count as free.
    QCOMPARE(FreeDeliverySlots(), 0);
    DispatchFixture::FinishJob();
    QCOMPARE(started.size(), 4);
    // The freed slot goes straight to the oldest queued callback, number 4, and does not return to
    // the free count.
    QCOMPARE(started.last(), 4);
    // Of the ten finishes in all, seven hand their slot to a queued callback and the last three
    // return theirs, which gives 3 free at the end.
    for (int i = 0; i < 9; ++i)
        DispatchFixture::FinishJob();
    QCOMPARE(started.size(), 10);
    QCOMPARE(JobsWaitingForSlot(), 0);
    QCOMPARE(FreeDeliverySlots(), 3);
    QCOMPARE(f.desktop->statusLines().last(), QStringLiteral("10 enviados, 0 esperando"));
}

// The jobs run on a pool as the sender jobs do; the slots alone hold the limit.
void TestDispatch::atMostMaxThreadsRunOnWorkers()
{
    DispatchFixture f(3);
    QThreadPool pool;
    pool.setMaxThreadCount(16);
    // running counts the jobs inside the pool body right now, and most keeps the highest value it
    // has reached.
    std::atomic<int> running{0}, most{0};
    SetSenderStarter([&](int) {
        WhenDeliverySlotFree([&] {
            pool.start([&] {
                // On failure compare_exchange_weak reloads seen, so the loop stops as soon as most
                // already holds a value of at least now. For example, with most at 2 and two jobs
                // both at 3, one stores 3 and the other then sees 3 and stops.
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // The sleep keeps jobs overlapping, so the slot limit is actually tested rather
                // than met by jobs that happen to run one after another.
                QThread::msleep(5);
                // Decrement before FinishJob. FinishJob can start the next job at once, and if
                // this job still counted as running, most could read 4.
                --running;
                DispatchFixture::FinishJob();
            });
        });
    });
    DispatchFixture::AddWaiting(40);
    for (int n = 1; n <= 40; ++n)
        DispatchSpoolFile(n);
    // 40 jobs of at least 5 ms, three at a time, need roughly 70 ms or more. The 20-second bound
    // only catches a hang.
    QVERIFY(pool.waitForDone(20000));
    // The idle mark is polled with retries, processing events, rather than checked once.
    QTRY_COMPARE(f.desktop->idleCount(), 1);
    // The pool allows 16 threads, so a peak of 3 shows that the slots, not the pool, capped the
    // concurrency.
    QCOMPARE(most.load(), 3);
    QCOMPARE(FreeDeliverySlots(), 3);
}

void TestDispatch::emptyQueueMarksIdleAndResetsSlots()
{
    DispatchFixture f(3);
    DispatchFixture::AddWaiting(2);
    // This gives 7 free slots against the fixture's 3.
    GiveBackSlots(4);  // the count is off, as after a penalty
    {
        // The flag is written under Counters().lock, as every other access to the counters in
        // these tests is.
        QMutexLocker locker(&Counters().lock);
        Counters().SlotsNeedReset = true;
    }
    SpoolFileDone();
    QCOMPARE(FreeDeliverySlots(), 7);  // not yet: one file still waits
    SpoolFileDone();
    // The reset takes effect only when the last waiting file is done: the count returns to the
    // fixture's 3, idle is marked and the flag is cleared.
    QCOMPARE(FreeDeliverySlots(), 3);
    QCOMPARE(f.desktop->idleCount(), 1);
    QMutexLocker locker(&Counters().lock);
    QVERIFY(!Counters().SlotsNeedReset);
}

void TestDispatch::applyMaxThreadsRaisesAndLowers()
{
    DispatchFixture f(3);
    // Raising MaxThreads from 3 to 5 adds 2 free slots at once and records 5 as the active value.
    UpdateOptions([](TOpciones &o) { o.MaxThreads = 5; });
    ApplyMaxThreads();
    QCOMPARE(FreeDeliverySlots(), 5);
    QCOMPARE(CurrentOptions()->ActiveMaxThreads, 5);

    // Five deliveries running, then the limit goes down to 2.
    int started = 0;
    SetSenderStarter([&](int) { WhenDeliverySlotFree([&] { ++started; }); });
    DispatchFixture::AddWaiting(5);
    for (int n = 1; n <= 5; ++n)
        DispatchSpoolFile(n);
    // All five start because five slots are free.
    QCOMPARE(started, 5);
    UpdateOptions([](TOpciones &o) { o.MaxThreads = 2; });
    // Lowering the limit while five deliveries run cannot take slots from them. The three extra
    // slots are absorbed as those deliveries finish.
    ApplyMaxThreads();
    QCOMPARE(CurrentOptions()->ActiveMaxThreads, 2);
    for (int i = 0; i < 5; ++i)
        DispatchFixture::FinishJob();
    // After the five finishes only 2 slots are free, not 5.
    QCOMPARE(FreeDeliverySlots(), 2);

    ApplyMaxThreads();  // unchanged: nothing happens
    QCOMPARE(FreeDeliverySlots(), 2);
}

// With a single slot the first callback runs and the second waits. ReleaseDeliverySlots drops the
// waiting callback without running it. A callback registered afterwards also does not run, even
// after a slot is given back.
void TestDispatch::releasedSlotsStartNothing()
{
    DispatchFixture f(1);
    int started = 0;
    WhenDeliverySlotFree([&] { ++started; });
    WhenDeliverySlotFree([&] { ++started; });
    QCOMPARE(JobsWaitingForSlot(), 1);
    ReleaseDeliverySlots();
    QCOMPARE(JobsWaitingForSlot(), 0);
    WhenDeliverySlotFree([&] { ++started; });
    GiveBackSlots(1);
    // started stays 1, so neither the dropped callback nor the later one ran.
    QCOMPARE(started, 1);
}

// Runs the tests under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(TestDispatch)
#include "tst_dispatch.moc"
