// The clock seam: the system clock unless a test installs another.
#include "core/Clock.h"
#include <QMutex>

namespace qp {
namespace {
QMutex g_lock;
std::function<QDateTime()> g_clock;
} // namespace

QDateTime Now()
{
    QMutexLocker locker(&g_lock);
    return g_clock ? g_clock() : QDateTime::currentDateTime();
}

void SetClock(std::function<QDateTime()> clock)
{
    QMutexLocker locker(&g_lock);
    g_clock = std::move(clock);
}

} // namespace qp
