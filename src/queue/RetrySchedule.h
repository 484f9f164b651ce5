// The retry schedule of spool files deferred by a temporary failure: the next
// attempt after 5, 10, 20, 40 minutes and then every hour, kept in a small file
// "n.next" beside the spool file n.dat (the spool format does not change), and
// an agenda that dispatches each file again when its time has come. The agenda
// is read on the UI thread by a tick; any thread may add to it. A file in the
// agenda is due at its time, or when its delay has passed on the steady clock.
#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace qp {

struct RetryState {
    qint64 firstFailure = 0;  // seconds since the epoch (UTC) of the first temporary failure
    int attempts = 0;         // temporary failures so far
    qint64 nextAttempt = 0;   // seconds since the epoch (UTC)
};

QString RetryFilePath(int n);  // QueueDir() + "n.next"
// The file's state; nothing when it is missing or not a retry file of ours.
std::optional<RetryState> ReadRetryState(int n);
bool WriteRetryState(int n, const RetryState &state);
void RemoveRetryFile(int n);
// Seconds to the next attempt after the attempts-th temporary failure (1 = first).
qint64 RetryDelaySeconds(int attempts);

// One more temporary failure of file n at time now: false when the failures
// have lasted retryDays or longer (the file goes back to its sender); otherwise
// the next attempt is written and put in the agenda, and state says when.
bool ScheduleNextAttempt(int n, qint64 now, int retryDays, RetryState &state);
// Dispatches again every deferred file whose time has come; returns how many.
int DispatchDueRetries(qint64 now);
// Empties the agenda and starts the tick (UI thread, start-up, before the recovery).
void StartRetrySchedule();
int FilesInRetryAgenda();
// Takes file n out of the agenda (the queue window deletes or retries it):
// true when it was resting there, counted deferred.
bool TakeFromRetryAgenda(int n);

// Queue recovery: leftover file n came with its retry file n.next. True when
// the file rests until a later attempt (counted deferred), false when it is
// to be dispatched now.
bool ResumeRetryFile(int n, qint64 now);

} // namespace qp
