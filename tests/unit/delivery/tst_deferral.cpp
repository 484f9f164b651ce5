// Temporary failures defer a spool file instead of returning it: the next
// attempt after 5, 10, 20, 40 minutes then hourly, kept in the file's retry
// record, until RetryDays have passed; permanent failures are returned at once.
// The clock seam moves time; scripted exchangers and lookup stand in for the network.
#include "RecordingDesktop.h"
#include "ScriptedTransport.h"
#include "core/Clock.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "delivery/DeliveryOutcome.h"
#include "delivery/SenderJob.h"
#include "delivery/SmtpFailure.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/RetrySchedule.h"
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace qp;
using qp::test::PeerScript;
using qp::test::ScriptedTransport;

namespace {

const QByteArray kSpool = "## quickPost Server Mail File (Type 1.01) ##\r\n1\r\nbob@example.org\r\n"
                          "Original\r\nReceived: from localhost ([127.0.0.1]) by \r\n"
                          "From: Alice <alice@example.com>\r\nSubject: hi\r\n\r\nbody\r\n.\r\n";

QList<QByteArray> Greylisted()
{
    return QByteArray("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|451 4.7.1 Greylisted, try later\r\n").split('|');
}
QList<QByteArray> Accepted()
{
    return QByteArray("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|250 ok\r\n|354 go\r\n|250 queued\r\n").split('|');
}
QList<QByteArray> Refused()
{
    return QByteArray("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|550 5.1.1 No such user\r\n").split('|');
}

struct Fixture {
    QTemporaryDir dir;
    qp::test::RecordingDesktop desktop;
    QList<QList<QByteArray>> sessions;  // one per connection, in order
    bool lookupOk = true;
    QList<int> dispatched;
    qint64 now = 1'800'000'000;
    qint64 steady = 5000;  // seconds since boot

    Fixture()
    {
        SetProgramDir(dir.path() + QLatin1Char('/'));
        TOpciones options;
        options.MaxRetrys = 1;
        options.RetryDays = 2;
        SetOptions(options);
        ResetRunState();
        ReleaseDeliverySlots();
        CreateDeliverySlots(3);
        StartRetrySchedule();
        QDir().mkpath(QueueDir());
        SetClock([this] { return QDateTime::fromSecsSinceEpoch(now, Qt::UTC); });
        SetSteadyClock([this] { return steady; });
        SetTransportFactory([this] {
            auto script = std::make_shared<PeerScript>();
            if (!sessions.isEmpty())
                script->replies = sessions.takeFirst();
            return std::make_unique<ScriptedTransport>(script);
        });
        SetClientTimeouts(SmtpTimeouts{200, 200, 200, 200, 200});
        SetExchangerLookup([this](const QString &, int, QStringList &list, QString &error) {
            error = QStringLiteral("DNS server does not answer");
            if (lookupOk)
                list = {QStringLiteral("mx.example.org")};
            return lookupOk;
        });
        SetSenderStarter([this](int n) { dispatched << n; });
        QFile f(QueueDir() + QStringLiteral("1.dat"));
        f.open(QIODevice::WriteOnly);
        f.write(kSpool);
    }
    ~Fixture()
    {
        SetClock({});
        SetSteadyClock({});
        SetTransportFactory({});
        SetExchangerLookup({});
        SetSenderStarter({});
        SetClientTimeouts({});
        ReleaseDeliverySlots();
    }
    void run(int n)
    {
        QCOMPARE(DrainSlots(1), 1);
        SenderJob(n).run();
    }
    // 1.dat counts as waiting, as when its reception drew number 1 (drawing it
    // now would pass over the existing file).
    void newFile()
    {
        QMutexLocker locker(&Counters().lock);
        Counters().WaitingCount += 1;
    }
    bool spoolExists() const { return QFile::exists(QueueDir() + QStringLiteral("1.dat")); }
};

} // namespace

class TestDeferral : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void scheduleOfDelays();
    void greylistedThenDelivered();
    void permanentFailuresReturnAtOnce();
    void temporaryFailuresGiveUpAfterRetryDays();
    void retryLaterOffReturnsAtOnce();
    void recoveryKeepsTheNextAttempt();
    void clockSetBackHoldsNoLonger();
    void strayRetryFilesAreRemoved();
    void fifoAtTheRetryFileNeitherHangsNorStays();
};

void TestDeferral::scheduleOfDelays()
{
    const QList<qint64> minutes{5, 10, 20, 40, 60, 60};
    for (int i = 0; i < minutes.size(); ++i)
        QCOMPARE(RetryDelaySeconds(i + 1), minutes[i] * 60);
}

void TestDeferral::greylistedThenDelivered()
{
    Fixture f;
    f.newFile();
    f.sessions = {Greylisted(), Greylisted(), Accepted()};
    f.run(1);
    QVERIFY(f.spoolExists());
    QCOMPARE(ReadRetryState(1)->attempts, 1);
    QCOMPARE(ReadRetryState(1)->nextAttempt, f.now + 300);
    QCOMPARE(f.desktop.statusLines().last(), QStringLiteral("0 enviados, 0 esperando, 1 diferidos"));
    QCOMPARE(FreeDeliverySlots(), 3);
    QCOMPARE(f.desktop.beepCount(), 0);

    // Not yet due: nothing moves; due: dispatched again.
    QCOMPARE(DispatchDueRetries(f.now + 299), 0);
    f.now += 300;
    QCOMPARE(DispatchDueRetries(f.now), 1);
    QCOMPARE(f.dispatched, QList<int>{1});
    QCOMPARE(f.desktop.statusLines().last(), QStringLiteral("0 enviados, 1 esperando"));
    f.run(1);
    QCOMPARE(ReadRetryState(1)->nextAttempt, f.now + 600);
    f.now += 600;
    QCOMPARE(DispatchDueRetries(f.now), 1);
    f.run(1);
    QVERIFY(!f.spoolExists());
    QVERIFY(!QFile::exists(RetryFilePath(1)));
    QCOMPARE(f.desktop.statusLines().last(), QStringLiteral("1 enviados, 0 esperando"));
    QVERIFY(f.desktop.logTexts().contains(QStringLiteral("[1] ") + Text(texts::Log015)));
}

void TestDeferral::permanentFailuresReturnAtOnce()
{
    Fixture f;
    f.newFile();
    f.sessions = {Refused()};
    f.run(1);
    QVERIFY(!f.spoolExists());
    QVERIFY(!QFile::exists(RetryFilePath(1)));
    QCOMPARE(f.dispatched.size(), 1);  // the notice
    QCOMPARE(FilesInRetryAgenda(), 0);

    QCOMPARE(IsPermanentLookupFailure(LookupFailure::NullMx), true);
    QCOMPARE(IsPermanentLookupFailure(LookupFailure::NoSuchDomain), true);
    QCOMPARE(IsPermanentLookupFailure(LookupFailure::Temporary), false);
    QCOMPARE(IsPermanentFailure(SmtpFailure(QStringLiteral("x"), 554)), true);
    QCOMPARE(IsPermanentFailure(SmtpFailure(QStringLiteral("x"), 421)), false);
    QCOMPARE(IsPermanentFailure(SmtpFailure(QStringLiteral("Connect timed out."))), false);
}

// A DNS failure is temporary too; after RetryDays the file goes back with the last failure text.
void TestDeferral::temporaryFailuresGiveUpAfterRetryDays()
{
    Fixture f;
    f.newFile();
    f.lookupOk = false;
    f.run(1);
    QVERIFY(f.spoolExists());
    QCOMPARE(ReadRetryState(1)->attempts, 1);
    f.now += 2 * 24 * 3600;
    QCOMPARE(DispatchDueRetries(f.now), 1);
    f.run(1);
    QVERIFY(!f.spoolExists());
    QVERIFY(!QFile::exists(RetryFilePath(1)));
    QVERIFY(f.desktop.logTexts().contains(QStringLiteral("[1] ") + Format(texts::Log131, {QStringLiteral("2")})));
    QCOMPARE(f.dispatched.size(), 2);  // the retry, then the notice
}

void TestDeferral::retryLaterOffReturnsAtOnce()
{
    Fixture f;
    UpdateOptions([](TOpciones &o) { o.RetryLater = false; });
    f.newFile();
    f.sessions = {Greylisted()};
    f.run(1);
    QVERIFY(!f.spoolExists());
    QVERIFY(!QFile::exists(RetryFilePath(1)));
    QCOMPARE(f.dispatched.size(), 1);
}

// A restart renumbers the leftovers; each retry record follows its file, and a
// file not yet due rests, counted deferred, while a due one is dispatched.
void TestDeferral::recoveryKeepsTheNextAttempt()
{
    Fixture f;
    QFile::rename(QueueDir() + QStringLiteral("1.dat"), QueueDir() + QStringLiteral("7.dat"));
    QFile::copy(QueueDir() + QStringLiteral("7.dat"), QueueDir() + QStringLiteral("8.dat"));
    QVERIFY(WriteRetryState(7, RetryState{f.now - 100, 2, f.now + 500}));
    QVERIFY(WriteRetryState(8, RetryState{f.now - 900, 1, f.now - 1}));
    QFile::copy(QueueDir() + QStringLiteral("7.dat"), QueueDir() + QStringLiteral("9.dat"));
    QVERIFY(WriteRetryState(9, RetryState{f.now, 1, f.now + 5 * 3600}));  // written before the clock went back
    HoldSpooling();
    RecoverQueue();
    const QStringList names = QDir(QueueDir()).entryList(QDir::Files, QDir::Name);
    QCOMPARE(names, (QStringList{"1.dat", "1.next", "2.dat", "2.next", "3.dat", "3.next"}));
    // Directory order decides the new numbers; find which one rests.
    int resting = 0;
    QList<int> dispatchedNow;
    for (int n = 1; n <= 3; ++n) {
        if (ReadRetryState(n)->nextAttempt == f.now + 500)
            resting = n;
        else
            dispatchedNow << n;
    }
    QCOMPARE(f.dispatched, dispatchedNow);
    QCOMPARE(FilesInRetryAgenda(), 1);
    QCOMPARE(f.desktop.statusLines().last(), QStringLiteral("0 enviados, 2 esperando, 1 diferidos"));
    f.now += 500;
    QCOMPARE(DispatchDueRetries(f.now), 1);
    QCOMPARE(f.dispatched, dispatchedNow + QList<int>{resting});
}

// The date set back a day while a file rests: the file is still tried again
// when its delay has passed, and not before.
void TestDeferral::clockSetBackHoldsNoLonger()
{
    Fixture f;
    f.newFile();
    f.sessions = {Greylisted()};
    f.run(1);
    QCOMPARE(FilesInRetryAgenda(), 1);
    f.now -= 24 * 3600;
    f.steady += 299;
    QCOMPARE(DispatchDueRetries(f.now), 0);
    f.steady += 1;
    QCOMPARE(DispatchDueRetries(f.now), 1);
    QCOMPARE(f.dispatched, QList<int>{1});
}

void TestDeferral::strayRetryFilesAreRemoved()
{
    Fixture f;
    QVERIFY(WriteRetryState(1, RetryState{1, 1, 1}));
    QVERIFY(WriteRetryState(5, RetryState{1, 1, 1}));  // its spool file is gone
    QFile stray(QueueDir() + QStringLiteral("6.next.ren"));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();
    HoldSpooling();
    RecoverQueue();
    QCOMPARE(QDir(QueueDir()).entryList(QDir::Files, QDir::Name), (QStringList{"1.dat", "1.next"}));
    QCOMPARE(ReadRetryState(1)->attempts, 1);
}

// A FIFO planted where the retry file goes: the deferral reads no schedule
// from it (opening it would wait for a writer for ever) and puts a real
// retry file in its place.
void TestDeferral::fifoAtTheRetryFileNeitherHangsNorStays()
{
    Fixture f;
    f.newFile();
    QCOMPARE(::mkfifo(QFile::encodeName(RetryFilePath(1)).constData(), 0600), 0);
    QVERIFY(!ReadRetryState(1));
    f.sessions = {Greylisted()};
    f.run(1);
    QVERIFY(f.spoolExists());
    QCOMPARE(ReadRetryState(1)->attempts, 1);
    QVERIFY(QFileInfo(RetryFilePath(1)).isFile());
}

QTEST_GUILESS_MAIN(TestDeferral)
#include "tst_deferral.moc"
