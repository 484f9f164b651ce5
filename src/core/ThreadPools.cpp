// Fixed pools: the threads are started by tasks that wait until all of them run
// at once, which forces the pool to start one thread per task. UI thread, start-up.
#include "core/ThreadPools.h"
#include <QSemaphore>
#include <QThreadPool>
#include <memory>

namespace qp {

int FixPoolThreads(QThreadPool &pool, int threads)
{
    // A thread the system cannot start at all must not hold up the start-up for long.
    constexpr int kStartWaitMs = 10000;
    pool.setExpiryTimeout(-1);
    pool.setMaxThreadCount(threads);
    const auto started = std::make_shared<QSemaphore>();
    const auto go = std::make_shared<QSemaphore>();
    for (int i = 0; i < threads; ++i) {
        pool.start([started, go] {
            started->release();
            go->acquire();
        });
    }
    int running = 0;
    while (running < threads && started->tryAcquire(1, kStartWaitMs))
        ++running;
    go->release(threads);
    return running;
}

} // namespace qp
