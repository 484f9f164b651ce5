// Run-time counters and marks shared between subsystems. The counters and the
// throttle marks are changed and read together under one lock: the counters' lock.
#pragma once
#include <QMutex>
#include <atomic>

namespace qp {

struct RunCounters {
    QMutex lock;  // the counters' lock
    int SentCount = 0;
    int WaitingCount = 0;
    // Numbers handed out that never named a finished spool file (a failed
    // write, a name already taken): finished, but not counted as sent.
    int UnusedNumbers = 0;
    int DeferredCount = 0;  // of WaitingCount: files resting until their next attempt
    int SentAtLastTick = 0;
    int BurstCount = 0;
    bool ThrottleHold = false;
    bool SlotsNeedReset = false;
};

RunCounters &Counters();
// Start-up step 1: every counter and mark back to its start value.
void ResetRunState();

// Written once before the listener opens, read by the relay rule afterwards.
extern std::atomic<bool> ListenerStartedWithOthers;

} // namespace qp
