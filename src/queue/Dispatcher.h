// Traffic control between the queue and delivery: the delivery slots, the
// dispatch of spool files, their completion, the status line and the spam throttle.
// Any thread, except where a function says otherwise.
#pragma once
#include <QString>
#include <functional>

namespace qp {

// Slots that can exist at once, whatever the settings and the throttle do.
inline constexpr int kMaxDeliverySlots = 9;

// Start-up step 14: slots with maxThreads free; ActiveMaxThreads := maxThreads.
void CreateDeliverySlots(int maxThreads);
// Orderly end, last step: jobs still waiting for a slot are dropped (their
// files stay in the queue for the next start) and none starts any more.
void ReleaseDeliverySlots();

// Starts the delivery of spool file n through the sender starter (never waits for it).
void DispatchSpoolFile(int n);
// The refused dispatch: DNSDetection on and no DNS server in use. Logs the two
// lines with the number prefix, beeps, and counts the file as finished. The
// sender starter calls it, as it is the side that knows the DNS servers in use.
void RefuseDispatch(int n);
// One dispatched file is finished.
void SpoolFileDone();
// A number handed out that never named a finished spool file: finished, not sent.
void SpoolNumberUnused();
// A dispatched file rests in the queue until its next attempt: it still waits,
// counted apart as deferred, and no longer keeps the relay busy.
void SpoolFileDeferred();
// A deferred file left the queue without another attempt (deleted, or moved
// to a new number): finished, not sent, and no longer deferred.
void DeferredFileDropped();
// A deferred file's time has come: it is dispatched again (UI thread).
void DispatchDeferredFile(int n);
// "%s enviados, %s esperando" with the current counters, to the desktop's status line.
void UpdateStatusLine();
QString StatusLineText();
// A standing problem the user must fix, shown after the counters until it is
// cleared with an empty text (then the line is as before). Refreshes the line.
void SetStatusNote(const QString &note);

// How a dispatched number becomes a running delivery; wired by the start-up.
using SenderStarter = std::function<void(int n)>;
void SetSenderStarter(SenderStarter starter);

// The delivery slots: a counting semaphore, maximum 9. Taking a slot waits
// without limit; here the waiting is a queue of jobs, not of blocked threads,
// so thousands of waiting files cost a few bytes each. `start` runs once a slot
// is the job's (at once when one is free), on the thread that freed the slot:
// it must only hand the job to a worker and return.
void WhenDeliverySlotFree(std::function<void()> start);
// The sender job's give-back at its end: one slot, unless ThrottleHold is set
// (tested and given back under the counters' lock, so none slips into a penalty).
void GiveBackDeliverySlot();
// Semaphore rules: give back k at once, failing as a whole (false, no change)
// when the count would pass 9; take up to n without waiting, returning how many.
bool GiveBackSlots(int k);
int DrainSlots(int upTo);
int FreeDeliverySlots();
int JobsWaitingForSlot();

// SlotsNeedReset := false; every free slot taken; MaxThreads given back.
void ResetDeliverySlots();
// After the settings dialog saved a changed MaxThreads (UI thread).
void ApplyMaxThreads();

// The throttle tick. The UI's 15-second timer stops itself, calls this with its
// current interval in ms, and starts again with the interval returned.
int NoSpamTimerTimer(int intervalMs);
// A penalty period is running: the main window refuses to close.
bool ThrottleHoldSet();

} // namespace qp
