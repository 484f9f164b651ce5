// RecoverQueue: the two phases, their order against the spooling gate, the
// removal of interrupted durable writes, and the files it leaves alone.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "queue/QueueFiles.h"
#include "queue/RetrySchedule.h"
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace qp;

namespace {

// Records, at MarkBusy (between the phases), the gate and the directory.
class PhaseProbe final : public Desktop {
public:
    // Installs itself as the desktop for its own lifetime and removes itself in the destructor.
    // Each test therefore keeps the probe alive until RecoverQueue has returned.
    PhaseProbe() { SetDesktop(this); }
    ~PhaseProbe() override { SetDesktop(nullptr); }
    // Keeps only what follows the first nine characters of each view line, so the assertions
    // compare the rest of the line.
    void appendLogLine(const QString &viewLine) override { log << viewLine.mid(9); }
    void setStatusLine(const QString &) override {}
    void markBusy() override
    {
        // Counting the calls lets a test check that busy was marked once, or never when there was
        // nothing to recover.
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

// Creates the queue directory on first use. A failed open reports a failure, but QVERIFY returns
// from this helper only, not from the calling test.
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
    // An unreadable or absent file yields "<missing>", so a comparison fails visibly instead of
    // matching empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList Files()
{
    return QDir(QueueDir()).entryList(QDir::Files, QDir::Name);
}

} // namespace

// All test cases share m_dir. init clears the queue inside it before each case.
class RecoveryTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    // Runs before each case. HoldSpooling closes the gate, so every case starts with it shut and
    // can check that RecoverQueue opens it.
    void init()
    {
        QDir(m_dir.path() + "/queue").removeRecursively();
        SetProgramDir(m_dir.path());
        ResetRunState();
        HoldSpooling();
    }

    // With no queue directory the gate still opens, nothing is logged, busy is never marked and
    // the directory is not created.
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

    // Phase 1 renames every leftover to .ren, and phase 2 numbers the renamed files from 1, which
    // also sets the waiting count.
    void leftoversAreRenumbered()
    {
        Put("3.dat", "three");
        Put("9.dat", "nine");
        PhaseProbe probe;
        RecoverQueue();
        // A single log line reports how many files were found.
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

    // A .ren left by a killed run sits beside a plain 1.dat. Phase 1 brings 1.dat to 1.dat.ren,
    // and the test expects the older 5.dat.ren to get 1 and the renamed file to get 2.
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

    // A name ending in .ren that carries no number is taken over too and becomes 1.dat.
    void otherNamesEndingInRenAreTakenOver()
    {
        Put("weird.ren", "w");
        PhaseProbe probe;
        RecoverQueue();
        QCOMPARE(Files(), QStringList{"1.dat"});
        QCOMPARE(Content("1.dat"), QByteArray("w"));
    }

    void ownLeftoversRemovedOthersLeftAndLoggedOnce()
    {
        // This program's temporary names (a spool file's, a new message's, a
        // retry file's: the marker and exactly 16 lower-case hex digits) and
        // the copies of interrupted notices. Nothing else goes.
        Put("4.dat.qptmp~0123456789abcdef", "half");
        Put("incoming.qptmp~fedcba9876543210", "half");
        Put("4.next.qptmp~0123456789abcdef", "half");
        Put("7.msg", "copy");
        // Each kept name differs from a removable one in a single point: another marker, a
        // settings-file prefix, a character before the number, 15 or 17 digits, upper-case hex, a
        // non-hex digit, a prefix on .msg, or an unrelated name.
        const QStringList kept{"4.dat.tmp~k2j3h4",
                               "Configuracion.qptmp~0123456789abcdef",
                               "x4.dat.qptmp~0123456789abcdef",
                               "4.dat.qptmp~0123456789abcde",
                               "4.dat.qptmp~0123456789abcdef0",
                               "4.dat.qptmp~0123456789ABCDEF",
                               "incoming.qptmp~0123456789abcdeg",
                               "x7.msg",
                               "notes.txt"};
        for (const QString &name : kept)
            Put(name, "other");
        // A symlink under a removable temporary name is not a regular file, so it stays, and so
        // does notes.txt, the file it points to.
        QVERIFY(QFile::link(QueueDir() + "notes.txt", QueueDir() + "5.dat.qptmp~0123456789abcdef"));
        // 2.dat is the only spool file here, and recovery turns it into 1.dat.
        Put("2.dat", "two");
        // Beside the settings file and the log: rewrites cut short.
        const QStringList programDirBefore = QDir(ProgramDir()).entryList(QDir::Files);
        for (const char *name : {"Configuracion.qptmp~0123456789abcdef", "quickPost.log.qptmp~fedcba9876543210"})
            QVERIFY(QFile(ProgramDir() + name).open(QIODevice::WriteOnly));
        // ~keep lacks the 16 hex digits, so recovery leaves it in place.
        QVERIFY(QFile(ProgramDir() + "quickPost.log.qptmp~keep").open(QIODevice::WriteOnly));
        PhaseProbe probe;
        RecoverQueue();
        QCOMPARE(QDir(ProgramDir()).entryList(QDir::Files), programDirBefore + QStringList{"quickPost.log.qptmp~keep"});
        // Removed by hand because init clears only the queue directory, and m_dir is shared by
        // later cases.
        QFile::remove(ProgramDir() + "quickPost.log.qptmp~keep");
        QCOMPARE(probe.log.size(), 2);
        // The nine kept names plus the symlink make the ten unknown items.
        QVERIFY(probe.log[0].startsWith("10 elemento(s) desconocido(s) en la cola, se dejan como están: "));
        QCOMPARE(probe.log[1], "1 fichero(s) encontrado(s) en la cola");
        // The three temporary names and 7.msg are gone. What is left are the kept names, the
        // symlink, and 2.dat renumbered to 1.dat.
        QStringList expected = kept + QStringList{"1.dat", "5.dat.qptmp~0123456789abcdef"};
        expected.sort();
        QCOMPARE(Files(), expected);
        QCOMPARE(Content("1.dat"), QByteArray("two"));
    }

    // Names of the program's kinds that are not regular files are someone
    // else's: a FIFO is neither opened (which would hang) nor moved, a
    // directory stays, and each is named once, escaped.
    void otherKindsUnderOwnNamesLeftAlone()
    {
        Put("1.dat", "one");
        Put("4.dat", "four");
        // A retry file for 4.dat with 4 attempts.
        Put("4.next", "first=1\nattempts=4\nnext=1\n");
        QVERIFY(QDir().mkpath(QueueDir() + "2.next"));
        QCOMPARE(::mkfifo(QFile::encodeName(QueueDir() + "1.next").constData(), 0600), 0);
        QCOMPARE(::mkfifo(QFile::encodeName(QueueDir() + "8.dat").constData(), 0600), 0);
        QCOMPARE(::mkfifo(QFile::encodeName(QueueDir() + "9.msg").constData(), 0600), 0);
        // The symlink target is never followed, so 3.dat stays a link and its target is never
        // read.
        QVERIFY(QFile::link("/etc/passwd", QueueDir() + "3.dat"));
        // The name holds an escape sequence, CR and LF. The log must show it escaped and on one
        // line.
        Put("bad\x1b[2Jname\r\n[12:00:00] x", "odd");
        PhaseProbe probe;
        RecoverQueue();
        QCOMPARE(probe.log.size(), 2);
        const QString unknown = probe.log[0];
        // The six unknowns are 1.next, 2.next, 3.dat, 8.dat, 9.msg and the odd name.
        QVERIFY2(unknown.startsWith("6 elemento(s) desconocido(s)"), qPrintable(unknown));
        for (const char *name : {"1.next", "2.next", "3.dat", "8.dat", "9.msg", "bad\\x1B[2Jname"})
            QVERIFY2(unknown.contains(name), name);
        QVERIFY(!unknown.contains('\x1b') && !unknown.contains('\n'));
        // Only 1.dat and 4.dat are found.
        QCOMPARE(probe.log[1], "2 fichero(s) encontrado(s) en la cola");
        QVERIFY(QFileInfo(QueueDir() + "2.next").isDir());
        for (const char *name : {"1.next", "8.dat", "9.msg"}) {
            struct stat info{};
            // lstat inspects the FIFO itself without opening it, and S_ISFIFO confirms it was not
            // replaced or moved.
            QCOMPARE(::lstat(QFile::encodeName(QueueDir() + name).constData(), &info), 0);
            QVERIFY(S_ISFIFO(info.st_mode));
        }
        QVERIFY(QFileInfo(QueueDir() + "3.dat").isSymLink());
        // The file with a schedule passes over the numbers whose retry name is
        // taken; the one without may have such a number.
        QStringList contents;
        // Numbers up to 6 are scanned because the file with a schedule may skip numbers whose
        // .next name is taken by 1.next or 2.next. Absent numbers read as "<missing>".
        for (int n = 1; n <= 6; ++n) {
            contents << QString::fromLatin1(Content(QString::number(n) + ".dat"));
            if (contents.last() == "four") {
                // The schedule follows its file to the new number with its 4 attempts intact.
                QVERIFY(QFileInfo(RetryFilePath(n)).isFile());
                QCOMPARE(ReadRetryState(n)->attempts, 4);
            }
        }
        QVERIFY(contents.contains("one") && contents.contains("four"));
    }

    // A take-over killed at any step: every spool file comes out with its own
    // retry file (or none when it had none), and no retry file is taken for a
    // spool file. Each fixture is the queue as the kill left it; a message's
    // text names its schedule ("a3": attempts 3, "-": none).
    void retryFilesFollowThroughCutShortTakeOvers_data()
    {
        QTest::addColumn<QStringList>("spoolFiles");  // name=content
        QTest::addColumn<QStringList>("retryFiles");  // name=attempts, a '+' joins hard links
        // A '+' in a retry entry makes hard links, so 7.next+7.next.ren is one file under two
        // names. The "twin name taken" row uses the fallback name 7.dat.1.ren. In the last row the
        // retry files have no spool file, and all of them must be gone afterwards.
        QTest::newRow("earlier version, killed between the phases")
            << QStringList{"7.dat.ren=a3", "8.dat.ren=-"} << QStringList{"7.next.ren=3"};
        QTest::newRow("phase 1, retry linked")
            << QStringList{"7.dat=a3", "8.dat=-"} << QStringList{"7.next+7.next.ren=3"};
        QTest::newRow("phase 1, spool file moved")
            << QStringList{"7.dat.ren=a3", "8.dat=-"} << QStringList{"7.next+7.next.ren=3"};
        QTest::newRow("phase 1, twin name taken")
            << QStringList{"7.dat.ren=a4", "7.dat.1.ren=a3", "8.dat=-"}
            << QStringList{"7.next.ren=4", "7.next+7.next.1.ren=3"};
        QTest::newRow("phase 2, retry linked")
            << QStringList{"7.dat.ren=a3", "8.dat.ren=-"} << QStringList{"7.next.ren+1.next=3"};
        QTest::newRow("phase 2, spool file moved")
            << QStringList{"1.dat=a3", "8.dat.ren=-"} << QStringList{"7.next.ren+1.next=3"};
        QTest::newRow("strays of a removed message")
            << QStringList{"8.dat=-"} << QStringList{"7.next=5", "6.next.ren=6", "6.next.2.ren=6"};
    }

    void retryFilesFollowThroughCutShortTakeOvers()
    {
        QFETCH(QStringList, spoolFiles);
        QFETCH(QStringList, retryFiles);
        // Example: "7.dat.ren=a3" writes "a3" into 7.dat.ren and expects 3 attempts for that text,
        // while "-" expects 0.
        QHash<QByteArray, int> expected;  // message text -> attempts (0: none)
        for (const QString &entry : spoolFiles) {
            const QStringList parts = entry.split('=');
            Put(parts[0], parts[1].toLatin1());
            expected[parts[1].toLatin1()] = parts[1] == "-" ? 0 : parts[1].mid(1).toInt();
        }
        for (const QString &entry : retryFiles) {
            const QStringList parts = entry.split('=');
            const QStringList names = parts[0].split('+');
            // Each retry file gets first, attempts and next lines, and ReadRetryState later reads
            // the attempts back.
            Put(names[0], "first=1\nattempts=" + parts[1].toLatin1() + "\nnext=1\n");
            // ::link adds the extra names as hard links to the same file, which is what a
            // cut-short linking step leaves behind.
            for (const QString &other : names.mid(1))
                QCOMPARE(::link(QFile::encodeName(QueueDir() + names[0]).constData(),
                                QFile::encodeName(QueueDir() + other).constData()), 0);
        }
        PhaseProbe probe;
        RecoverQueue();
        QHash<QByteArray, int> found;
        QStringList names = Files();
        // After recovery the files must be 1.dat to k.dat, with k the number of messages.
        // removeOne strips every matched name, so anything left over shows up as a stray.
        for (int n = 1; n <= expected.size(); ++n) {
            const QString spool = QString::number(n) + ".dat";
            const QString retry = QString::number(n) + ".next";
            QVERIFY2(names.removeOne(spool), qPrintable(Files().join(' ')));
            int attempts = 0;
            if (names.removeOne(retry)) {
                const std::optional<RetryState> state = ReadRetryState(n);
                QVERIFY(state);
                attempts = state->attempts;
            }
            found[Content(spool)] = attempts;
        }
        QCOMPARE(found, expected);
        QVERIFY2(names.isEmpty(), qPrintable(names.join(' ')));  // nothing else is left
        // Every leftover in these fixtures is recognized, so no unknown-items line may appear.
        for (const QString &line : std::as_const(probe.log))
            QVERIFY2(!line.contains("desconocido"), qPrintable(line));
    }

    // An interrupted write is removed and not counted as found, so nothing is logged and the gate
    // still opens.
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

    // init closed the gate, so the waiter blocks in WaitUntilSpoolingAllowed until RecoverQueue
    // opens it. passed is atomic because the waiter thread writes it and this thread reads it.
    void spoolingWaitsUntilRecovery()
    {
        std::atomic<bool> passed = false;
        QThread *waiter = QThread::create([&] {
            WaitUntilSpoolingAllowed();
            passed = true;
        });
        waiter->start();
        // A wait of 200 ms that times out shows that the thread is still blocked.
        QVERIFY(!waiter->wait(200));
        QVERIFY(!passed);
        PhaseProbe probe;
        RecoverQueue();
        QVERIFY(waiter->wait(10000));
        QVERIFY(passed);
        // Deleted only after wait succeeded, so the thread has already finished.
        delete waiter;
    }
};

QTEST_GUILESS_MAIN(RecoveryTest)
#include "tst_recovery.moc"
