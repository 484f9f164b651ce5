// RecoverQueue: the two phases, their order against the spooling gate, the
// removal of interrupted durable writes, and the files it leaves alone.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "queue/QueueFiles.h"
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace qp;

namespace {

// Records, at MarkBusy (between the phases), the gate and the directory.
class PhaseProbe final : public Desktop {
public:
    PhaseProbe() { SetDesktop(this); }
    ~PhaseProbe() override { SetDesktop(nullptr); }
    void appendLogLine(const QString &viewLine) override { log << viewLine.mid(9); }
    void setStatusLine(const QString &) override {}
    void markBusy() override
    {
        ++busy;
        gateAtBusy = SpoolingAllowed();
        filesAtBusy = QDir(QueueDir()).entryList(QDir::Files, QDir::Name);
    }
    void markIdle() override {}
    void errorBeep() override {}
    void messageBox(const QString &, const QString &, Icon) override {}

    QStringList log;
    int busy = 0;
    bool gateAtBusy = false;
    QStringList filesAtBusy;
};

void Put(const QString &name, const QByteArray &content)
{
    QDir().mkpath(QueueDir());
    QFile file(QueueDir() + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray Content(const QString &name)
{
    QFile file(QueueDir() + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList Files()
{
    return QDir(QueueDir()).entryList(QDir::Files, QDir::Name);
}

} // namespace

class RecoveryTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void init()
    {
        QDir(m_dir.path() + "/queue").removeRecursively();
        SetProgramDir(m_dir.path());
        ResetRunState();
        HoldSpooling();
    }

    void noQueueDirectory()
    {
        PhaseProbe probe;
        RecoverQueue();
        QVERIFY(probe.log.isEmpty());
        QCOMPARE(probe.busy, 0);
        QVERIFY(SpoolingAllowed());
        QVERIFY(!QFileInfo::exists(QueueDir()));
    }

    void emptyQueueDirectory()
    {
        QDir().mkpath(QueueDir());
        PhaseProbe probe;
        RecoverQueue();
        QVERIFY(probe.log.isEmpty());
        QVERIFY(SpoolingAllowed());
    }

    void leftoversAreRenumbered()
    {
        Put("3.dat", "three");
        Put("9.dat", "nine");
        PhaseProbe probe;
        RecoverQueue();
        QCOMPARE(probe.log, QStringList{"2 fichero(s) encontrado(s) en la cola"});
        QCOMPARE(probe.busy, 1);
        // Phase 1 is over and the gate open before any new number is drawn.
        QCOMPARE(probe.filesAtBusy, (QStringList{"3.dat.ren", "9.dat.ren"}));
        QVERIFY(probe.gateAtBusy);
        QCOMPARE(Files(), (QStringList{"1.dat", "2.dat"}));
        // Directory order decides which gets 1.
        QVERIFY((Content("1.dat") == "three" && Content("2.dat") == "nine") ||
                (Content("1.dat") == "nine" && Content("2.dat") == "three"));
        QMutexLocker locker(&Counters().lock);
        QCOMPARE(Counters().WaitingCount, 2);
    }

    void runKilledBetweenThePhases()
    {
        Put("5.dat.ren", "five");
        Put("1.dat", "one");
        PhaseProbe probe;
        RecoverQueue();
        QCOMPARE(probe.filesAtBusy, (QStringList{"1.dat.ren", "5.dat.ren"}));
        QCOMPARE(Files(), (QStringList{"1.dat", "2.dat"}));
        QCOMPARE(Content("1.dat"), QByteArray("five"));
        QCOMPARE(Content("2.dat"), QByteArray("one"));
    }

    void otherNamesEndingInRenAreTakenOver()
    {
        Put("weird.ren", "w");
        PhaseProbe probe;
        RecoverQueue();
        QCOMPARE(Files(), QStringList{"1.dat"});
        QCOMPARE(Content("1.dat"), QByteArray("w"));
    }

    void onlyOwnInterruptedWritesRemoved()
    {
        // This program's temporary names: a spool file's or a new message's,
        // the marker and exactly 16 lower-case hex digits. Nothing else goes.
        Put("4.dat.qptmp~0123456789abcdef", "half");
        Put("incoming.qptmp~fedcba9876543210", "half");
        const QStringList kept{"4.dat.tmp~k2j3h4",
                               "Configuracion.qptmp~0123456789abcdef",
                               "x4.dat.qptmp~0123456789abcdef",
                               "4.dat.qptmp~0123456789abcde",
                               "4.dat.qptmp~0123456789abcdef0",
                               "4.dat.qptmp~0123456789ABCDEF",
                               "incoming.qptmp~0123456789abcdeg",
                               "7.msg",
                               "notes.txt"};
        for (const QString &name : kept)
            Put(name, "other");
        QVERIFY(QFile::link(QueueDir() + "notes.txt", QueueDir() + "5.dat.qptmp~0123456789abcdef"));
        Put("2.dat", "two");
        PhaseProbe probe;
        RecoverQueue();
        QCOMPARE(probe.log, QStringList{"1 fichero(s) encontrado(s) en la cola"});
        QStringList expected = kept + QStringList{"1.dat", "5.dat.qptmp~0123456789abcdef"};
        expected.sort();
        QCOMPARE(Files(), expected);
        QCOMPARE(Content("1.dat"), QByteArray("two"));
    }

    void onlyInterruptedWritesLeftOver()
    {
        Put("1.dat.qptmp~00000000000000ab", "half");
        PhaseProbe probe;
        RecoverQueue();
        QVERIFY(probe.log.isEmpty());
        QVERIFY(Files().isEmpty());
        QVERIFY(SpoolingAllowed());
    }

    // Earlier take-overs cut short: an n.dat beside its n.dat.ren twin (and
    // beside the next fallback name too) is never lost or left behind.
    void collisionsOfEarlierTakeOvers()
    {
        Put("5.dat.ren", "A");
        Put("5.dat", "B");
        Put("6.dat.ren", "C");
        Put("6.dat.1.ren", "D");
        Put("6.dat", "E");
        PhaseProbe probe;
        RecoverQueue();
        QCOMPARE(probe.log, QStringList{"5 fichero(s) encontrado(s) en la cola"});
        QCOMPARE(Files(), (QStringList{"1.dat", "2.dat", "3.dat", "4.dat", "5.dat"}));
        QStringList contents;
        for (const QString &name : Files())
            contents << QString::fromLatin1(Content(name));
        contents.sort();
        QCOMPARE(contents, (QStringList{"A", "B", "C", "D", "E"}));
        QMutexLocker locker(&Counters().lock);
        QCOMPARE(Counters().WaitingCount, 5);
        QCOMPARE(Counters().UnusedNumbers, 0);
    }

    void spoolingWaitsUntilRecovery()
    {
        std::atomic<bool> passed = false;
        QThread *waiter = QThread::create([&] {
            WaitUntilSpoolingAllowed();
            passed = true;
        });
        waiter->start();
        QVERIFY(!waiter->wait(200));
        QVERIFY(!passed);
        PhaseProbe probe;
        RecoverQueue();
        QVERIFY(waiter->wait(10000));
        QVERIFY(passed);
        delete waiter;
    }
};

QTEST_GUILESS_MAIN(RecoveryTest)
#include "tst_recovery.moc"
