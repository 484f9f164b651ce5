// The clock seam: the system clock unless a test installs another. The system
// reading is kept to the second and converted to local time once per second:
// the conversion looks at the time zone file, and every log line and spool
// file asks for the time. The steady clock is the boot-time clock.
#include "core/Clock.h"
#include <QMutex>
#include <ctime>
#include <time.h>

namespace qp {
namespace {
QMutex g_lock;
std::function<QDateTime()> g_clock;
std::time_t g_second = -1;  // the second g_local shows
QDateTime g_local;
std::function<qint64()> g_steadyClock;
} // namespace

QDateTime Now()
{
    QMutexLocker locker(&g_lock);
    if (g_clock)
        return g_clock();
    const std::time_t second = std::time(nullptr);
    if (second != g_second) {
        g_local = QDateTime::fromSecsSinceEpoch(second);
        g_second = second;
    }
    return g_local;
}

void SetClock(std::function<QDateTime()> clock)
{
    QMutexLocker locker(&g_lock);
    g_clock = std::move(clock);
}

qint64 SteadySeconds()
{
    {
        QMutexLocker locker(&g_lock);
        if (g_steadyClock)
            return g_steadyClock();
    }
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec;
}

void SetSteadyClock(std::function<qint64()> clock)
{
    QMutexLocker locker(&g_lock);
    g_steadyClock = std::move(clock);
}

} // namespace qp
