// The spool directory "queue" beside the program, spool numbers, and the
// start-up take-over of spool files left by an earlier run. Any thread, except
// RecoverQueue (UI thread, start-up).
#pragma once
#include <QString>

namespace qp {

QString QueueDir(); // ProgramDir() + "queue/"
// Creates the directory when missing; throws std::runtime_error when it cannot.
void EnsureQueueDir();
// Removes the directory when it is empty; silent otherwise.
void RemoveQueueDirIfEmpty();
// WaitingCount + 1, number = SentCount + WaitingCount, under the counters' lock.
int NextSpoolNumber();
// Start-up step 16. Opens the spooling gate once phase 1 has run (in every path).
void RecoverQueue();

// No spool file is written before RecoverQueue's phase 1 has moved the leftovers aside.
void AllowSpooling();
void WaitUntilSpoolingAllowed();
bool SpoolingAllowed();
// Closes the gate again (tests that run several starts in one process).
void HoldSpooling();

} // namespace qp
