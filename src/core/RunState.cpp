// The shared run-time counters and marks.
#include "core/RunState.h"

namespace qp {

std::atomic<bool> ListenerStartedWithOthers{false};

RunCounters &Counters()
{
    static RunCounters counters;
    return counters;
}

void ResetRunState()
{
    RunCounters &c = Counters();
    // Every field is cleared under the counters' lock, so a thread holding it never sees some
    // counters back at zero and others not.
    QMutexLocker locker(&c.lock);
    c.SentCount = 0;
    c.WaitingCount = 0;
    c.UnusedNumbers = 0;
    c.DeferredCount = 0;
    c.SentAtLastTick = 0;
    c.BurstCount = 0;
    c.ThrottleHold = false;
    c.SlotsNeedReset = false;
}

} // namespace qp
