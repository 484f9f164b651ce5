// Fixed pools: every thread runs as soon as the pool is set up, work given
// later runs on those threads only however much comes at once, and none expires.
#include "ThreadCount.h"
#include "core/ThreadPools.h"
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QtTest>
#include <set>

using namespace qp;
using qp::test::ThreadCount;

class ThreadPoolsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void threadsStartAtOnceAndNoneLater()
    {
        const int before = ThreadCount();
        QThreadPool pool;
        QCOMPARE(FixPoolThreads(pool, 3), 3);
        QCOMPARE(ThreadCount(), before + 3);
        QCOMPARE(pool.expiryTimeout(), -1);

        QMutex lock;
        std::set<QThread *> used;
        QSemaphore done;
        for (int i = 0; i < 40; ++i) {
            pool.start([&] {
                {
                    QMutexLocker locker(&lock);
                    used.insert(QThread::currentThread());
                }
                QThread::msleep(1);
                done.release();
            });
        }
        QVERIFY(done.tryAcquire(40, 10000));
        QCOMPARE(ThreadCount(), before + 3);
        QVERIFY(used.size() <= 3);
    }
};

QTEST_GUILESS_MAIN(ThreadPoolsTest)
#include "tst_thread_pools.moc"
