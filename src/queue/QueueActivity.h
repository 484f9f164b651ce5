// What delivery is doing with each spool number of this run, for the queue
// window: handed to the dispatcher, held by a sender job, or finished (a file
// still in the queue after that is stuck). Any thread; one lock.
#pragma once
#include <QHash>
#include <QString>

namespace qp {

struct SpoolActivity {
    enum class Stage { Dispatched, Delivering, Finished };
    Stage stage = Stage::Dispatched;
    QString lastFailure;  // the last failure text of a delivery attempt, or empty
};

void NoteDispatched(int n);
void NoteDeliveryStarted(int n);
void NoteDeliveryFailure(int n, const QString &text);
void NoteDeliveryFinished(int n);
QHash<int, SpoolActivity> QueueActivitySnapshot();
// Forgets everything (tests that run several starts in one process).
void ClearQueueActivity();

// The queue window's actions, checked and done under the same lock, so that no
// sender job takes the file meanwhile. A file is only touched when its delivery
// has finished or it was never dispatched in this run.
enum class QueueAction { Done, Busy, Failed };
// Deletes n.dat.
QueueAction RemoveIdleSpoolFile(int n);
// Gives the file a new number and dispatches it again; *newNumber receives it.
QueueAction RetryIdleSpoolFile(int n, int *newNumber = nullptr);

} // namespace qp
