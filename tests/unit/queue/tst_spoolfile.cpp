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
#include <set>
#include <stdexcept>

using namespace qp;

class SpoolFileTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void init()
    {
        QDir(m_dir.path() + "/queue").removeRecursively();
        SetProgramDir(m_dir.path());
        ResetRunState();
    }

    void headerBlock()
    {
        QCOMPARE(
            SpoolHeaderBlock({"ana@a.com"}, SpoolMarkerOriginal),
            QByteArray("## quickPost Server Mail File (Type 1.01) ##\r\n1\r\nana@a.com\r\nOriginal\r\n"));
        const QByteArray three = SpoolHeaderBlock({"a@x", "b@x", "Cy <c@x>"}, SpoolMarkerOriginal);
        QCOMPARE(three.split('\n').at(5), QByteArray("Original\r"));
        QCOMPARE(SpoolHeaderBlock({"a@x"}, SpoolMarkerError).split('\n').at(3), QByteArray("Error\r"));
        QCOMPARE(SpoolFilePath(12), m_dir.path() + "/queue/12.dat");
    }

    void numbersAreUniqueAcrossThreads()
    {
        test::RecordingDesktop desktop;
        {
            QMutexLocker locker(&Counters().lock);
            Counters().SentCount = 3; // files finished earlier in this run
            Counters().WaitingCount = 1;
        }
        QMutex lock;
        std::set<int> numbers;
        QList<QThread *> threads;
        for (int t = 0; t < 8; ++t) {
            threads.append(QThread::create([&] {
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
        QCOMPARE(NextSpoolNumber(), 1);
        QCOMPARE(NextSpoolNumber(), 2);
    }

    void queueDirComesAndGoes()
    {
        const QString dir = QueueDir();
        QCOMPARE(dir, m_dir.path() + "/queue/");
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
        QFile blocker(m_dir.path() + "/queue");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, EnsureQueueDir());
        QFile::remove(m_dir.path() + "/queue");
    }
};

QTEST_GUILESS_MAIN(SpoolFileTest)
#include "tst_spoolfile.moc"
