// Spool file names and header block, spool numbers under concurrency, and the
// queue directory's creation and removal.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <map>
#include <set>
#include <sys/stat.h>
#include <stdexcept>

using namespace qp;

class SpoolFileTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    // Unlike the recovery tests, this init does not close the spooling gate.
    void init()
    {
        QDir(m_dir.path() + "/queue").removeRecursively();
        SetProgramDir(m_dir.path());
        ResetRunState();
    }

    void headerBlock()
    {
        // The block is a type line, the recipient count, one line per recipient and then the
        // marker word, each line ending in CRLF.
        QCOMPARE(
            SpoolHeaderBlock({"ana@a.com"}, SpoolMarkerOriginal),
            QByteArray("## quickPost Server Mail File (Type 1.01) ##\r\n1\r\nana@a.com\r\nOriginal\r\n"));
        const QByteArray three = SpoolHeaderBlock({"a@x", "b@x", "Cy <c@x>"}, SpoolMarkerOriginal);
        // Split on '\n' the lines keep their '\r'. For three recipients, index 0 is the type line,
        // 1 is the count, 2 to 4 are the recipients and 5 is the marker.
        QCOMPARE(three.split('\n').at(5), QByteArray("Original\r"));
        QCOMPARE(SpoolHeaderBlock({"a@x"}, SpoolMarkerError).split('\n').at(3), QByteArray("Error\r"));
        QCOMPARE(SpoolFilePath(12), m_dir.path() + "/queue/12.dat");
    }

    void numbersAreUniqueAcrossThreads()
    {
        test::RecordingDesktop desktop;
        {
            QMutexLocker locker(&Counters().lock);
            // 3 sent and 1 waiting, so the first number drawn is 3 + 1 + 1 = 5.
            Counters().SentCount = 3; // files finished earlier in this run
            Counters().WaitingCount = 1;
        }
        QMutex lock;
        std::set<int> numbers;
        QList<QThread *> threads;
        for (int t = 0; t < 8; ++t) {
            threads.append(QThread::create([&] {
                // Numbers are gathered locally and inserted once under the lock, so the threads
                // contend on NextSpoolNumber and not on the test's own set.
                std::vector<int> mine;
                for (int i = 0; i < 250; ++i)
                    mine.push_back(NextSpoolNumber());
                QMutexLocker locker(&lock);
                numbers.insert(mine.begin(), mine.end());
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            thread->wait();
            delete thread;
        }
        // 8 threads × 250 calls give 2000 distinct numbers, 5 to 2004. The waiting count is 1 +
        // 2000 = 2001, and each call wrote one status line.
        QCOMPARE(numbers.size(), std::size_t(2000));
        QCOMPARE(*numbers.begin(), 5);
        QCOMPARE(*numbers.rbegin(), 2004);
        QMutexLocker locker(&Counters().lock);
        QCOMPARE(Counters().WaitingCount, 2001);
        QCOMPARE(desktop.statusLines().size(), 2000);
        QCOMPARE(desktop.statusLines().last(), QStringLiteral("3 enviados, 2001 esperando"));
    }

    void firstNumberOfARunIsOne()
    {
        // After ResetRunState, with an empty queue, numbering starts at 1.
        QCOMPARE(NextSpoolNumber(), 1);
        QCOMPARE(NextSpoolNumber(), 2);
    }

    void queueDirComesAndGoes()
    {
        const QString dir = QueueDir();
        QCOMPARE(dir, m_dir.path() + "/queue/");
        // Removing a missing directory and calling EnsureQueueDir twice are both expected to pass
        // without error. A directory that still holds a file is kept.
        RemoveQueueDirIfEmpty(); // missing: nothing happens
        EnsureQueueDir();
        EnsureQueueDir();
        QVERIFY(QFileInfo(dir).isDir());

        QFile left(dir + "4.dat");
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.close();
        RemoveQueueDirIfEmpty();
        QVERIFY(QFile::exists(dir + "4.dat"));

        QFile::remove(dir + "4.dat");
        RemoveQueueDirIfEmpty();
        QVERIFY(!QFileInfo::exists(dir));
    }

    void queueDirThatCannotBeCreatedThrows()
    {
        // A regular file at the queue path blocks the mkdir. It is removed by hand because init's
        // removeRecursively clears only a directory.
        QFile blocker(m_dir.path() + "/queue");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, EnsureQueueDir());
        QFile::remove(m_dir.path() + "/queue");
    }

    // A leftover that still holds its n.dat name keeps it: the number is passed
    // over, finished but not counted as sent.
    void numberingPassesOverNamesInUse()
    {
        test::RecordingDesktop desktop;
        EnsureQueueDir();
        QFile left(QueueDir() + "1.dat");
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.close();
        // 1.dat already exists, so the first call passes over 1 and returns 2. Only the two
        // numbers handed out count as waiting, and the passed-over one is counted as unused.
        QCOMPARE(NextSpoolNumber(), 2);
        QCOMPARE(NextSpoolNumber(), 3);
        QCOMPARE(desktop.statusLines().last(), QStringLiteral("0 enviados, 2 esperando"));
        QMutexLocker locker(&Counters().lock);
        QCOMPARE(Counters().UnusedNumbers, 1);
    }

    void fileSetCommitsAllUnderFreshPrivateNames()
    {
        test::RecordingDesktop desktop;
        {
            // This set is never committed. It only makes the directory, and its file goes away
            // with it.
            SpoolFileSet first;  // the directory is made for the first file
            first.begin();
            first.finish();
        }
        QVERIFY(QFileInfo(QueueDir()).isDir());
        // 0x0077 selects the group and other bits, so the directory is private to its owner.
        QCOMPARE(QFileInfo(QueueDir()).permissions() & 0x0077, QFileDevice::Permissions());
        // A file placed by hand at 2.dat forces the commit to pass over 2 and number the set 1, 3
        // and 4.
        QFile left(QueueDir() + "2.dat");
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.write("earlier");
        left.close();
        {
            SpoolFileSet files;
            for (const QByteArray text : {"one", "two", "three"}) {
                files.begin();
                files.write(text);
                files.finish();
            }
            // 2.dat plus the three files under temporary names make 4 before the commit.
            QCOMPARE(QDir(QueueDir()).entryList(QDir::Files).size(), 4); // before the commit: temporary names
            QCOMPARE(files.commit(), (QList<int>{1, 3, 4}));
            QCOMPARE(desktop.statusLines().last(), QStringLiteral("0 enviados, 3 esperando"));
        }
        QCOMPARE(QDir(QueueDir()).entryList(QDir::Files, QDir::Name),
                 (QStringList{"1.dat", "2.dat", "3.dat", "4.dat"}));
        for (const char *name : {"1.dat", "3.dat", "4.dat"})
            QCOMPARE(QFileInfo(QueueDir() + name).permissions(),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        QFile second(QueueDir() + "3.dat");
        QVERIFY(second.open(QIODevice::ReadOnly));
        // Numbers follow write order, so the second text, "two", lands at 3.dat.
        QCOMPARE(second.readAll(), QByteArray("two"));
    }

    // Many files (one syncfs instead of an fsync each) end up the same way.
    void manyFilesCommitInOrder()
    {
        test::RecordingDesktop desktop;
        SpoolFileSet files;
        for (int i = 1; i <= 20; ++i) {
            files.begin();
            files.write(QByteArray::number(i));
            files.finish();
        }
        QList<int> expected;
        for (int i = 1; i <= 20; ++i)
            expected << i;
        // The numbers follow the order in which the files were begun.
        QCOMPARE(files.commit(), expected);
        for (int i = 1; i <= 20; ++i) {
            QFile file(SpoolFilePath(i));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray::number(i));
        }
        QCOMPARE(QDir(QueueDir()).entryList(QDir::Files).size(), 20);
    }

    // Sessions committing at the same moment (sharing directory fsyncs) each
    // get whole files under numbers of their own.
    void concurrentCommitsKeepEveryFile()
    {
        test::RecordingDesktop desktop;
        QMutex lock;
        std::set<int> numbers;
        QList<QThread *> threads;
        for (int t = 0; t < 8; ++t) {
            threads.append(QThread::create([&, t] {
                for (int i = 0; i < 25; ++i) {
                    SpoolFileSet files;
                    // A set holds 1 + i % 3 files. For i from 0 to 24 that is 9 sets of one, 8 of
                    // two and 8 of three, 49 files per thread and 392 in all.
                    for (int part = 0; part < 1 + i % 3; ++part) {
                        files.begin();
                        files.write(QByteArray::number(t * 1000 + i));
                        files.finish();
                    }
                    const QList<int> mine = files.commit();
                    QMutexLocker locker(&lock);
                    numbers.insert(mine.begin(), mine.end());
                }
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            thread->wait();
            delete thread;
        }
        QCOMPARE(numbers.size(), std::size_t(8 * (9 * 1 + 8 * 2 + 8 * 3)));
        // Hidden entries are counted too, so no temporary name of any kind may remain beside the
        // committed files.
        QCOMPARE(QDir(QueueDir()).entryList(QDir::Files | QDir::Hidden).size(), int(numbers.size()));
        std::map<QByteArray, int> copies;
        for (const int n : numbers) {
            QFile file(SpoolFilePath(n));
            QVERIFY(file.open(QIODevice::ReadOnly));
            ++copies[file.readAll()];
        }
        // Every payload appears exactly as many times as its set wrote it, so no file was lost or
        // duplicated.
        for (int t = 0; t < 8; ++t)
            for (int i = 0; i < 25; ++i)
                QCOMPARE(copies[QByteArray::number(t * 1000 + i)], 1 + i % 3);
    }

    // Destroying an uncommitted set removes both its finished file and its half-written one, and
    // writes no status line.
    void fileSetNotCommittedLeavesNothing()
    {
        test::RecordingDesktop desktop;
        {
            SpoolFileSet files;
            files.begin();
            files.write("one");
            files.finish();
            files.begin();
            files.write("half");
        }
        QVERIFY(QDir(QueueDir()).entryList(QDir::Files).isEmpty());
        QVERIFY(desktop.statusLines().isEmpty());

        QDir(QueueDir()).removeRecursively();
        QFile blocker(m_dir.path() + "/queue");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        SpoolFileSet files;
        // begin creates the queue directory, so a file blocking the path makes it throw.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, files.begin());
        QFile::remove(m_dir.path() + "/queue");
    }

    // Only regular files are read from the queue; a symlink (to a device that
    // never ends) or a FIFO (that would block open()) is refused at once.
    void onlyRegularFilesOpen()
    {
        EnsureQueueDir();
        const QString dir = QueueDir();
        QFile plain(dir + "1.dat");
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("spool");
        plain.close();
        // 2.dat links to a device, 3.dat links to a regular file, 4.dat is a FIFO, 5.dat is a
        // directory and 6.dat does not exist. Each is refused, with the file's name in the error.
        QVERIFY(QFile::link("/dev/zero", dir + "2.dat"));
        QVERIFY(QFile::link(dir + "1.dat", dir + "3.dat"));
        QCOMPARE(::mkfifo(QFile::encodeName(dir + "4.dat").constData(), 0600), 0);
        QVERIFY(QDir().mkdir(dir + "5.dat"));

        QFile good(dir + "1.dat");
        QVERIFY(OpenQueueFile(good));
        QCOMPARE(good.readAll(), QByteArray("spool"));
        for (const char *name : {"2.dat", "3.dat", "4.dat", "5.dat", "6.dat"}) {
            QFile file(dir + name);
            QString error;
            QVERIFY2(!OpenQueueFile(file, &error), name);
            QVERIFY(!file.isOpen());
            QVERIFY(error.contains(QLatin1String(name)));
        }
    }
};

QTEST_GUILESS_MAIN(SpoolFileTest)
#include "tst_spoolfile.moc"
