// The spool directory "queue" beside the program, spool numbers, the moving of
// new spool files into place, and the start-up take-over of spool files left
// by an earlier run. Any thread, except RecoverQueue (UI thread, start-up).
//
// The one commit rule: a spool file gets its n.dat name only by a rename that
// never replaces an existing file (numbering also passes over every number
// whose n.dat exists), so no acknowledged file can be overwritten.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <vector>

namespace qp {

class DurableFile;

QString QueueDir(); // ProgramDir() + "queue/"
// Creates the directory (owner-only access) when missing; throws std::runtime_error when it cannot.
void EnsureQueueDir();
// Removes the directory when it is empty; silent otherwise.
void RemoveQueueDirIfEmpty();
// WaitingCount + 1, number = SentCount + WaitingCount + UnusedNumbers, under the
// counters' lock; a number whose n.dat exists is passed over (counted as unused).
int NextSpoolNumber();
// Start-up step 16 (QueueRecovery.cpp). Opens the spooling gate once phase 1
// has run (in every path).
void RecoverQueue();
// The base name of the temporary files of new spool files before they have a number.
inline constexpr char kIncomingName[] = "incoming";

// The spool files of one message, all or none: each is written and fsync'ed
// under a temporary name, then commit() moves every one into place under a
// fresh number and fsyncs the directory (an fsync shared with other sessions
// committing at the same moment, begun after this one's names were made). On
// any failure no file stays in place, the temporary files are removed and the
// numbers count as unused.
// Files are created with owner-only permissions. One thread.
class SpoolFileSet {
public:
    SpoolFileSet();
    ~SpoolFileSet(); // removes what was not committed
    SpoolFileSet(const SpoolFileSet &) = delete;
    SpoolFileSet &operator=(const SpoolFileSet &) = delete;

    // Starts the next file (the previous one must be finished). Throws std::runtime_error.
    void begin();
    void write(const QByteArray &bytes);
    // Flush and fsync of the current file.
    void finish();
    // The numbers, in the order the files were begun. Throws std::runtime_error.
    QList<int> commit();

private:
    static constexpr std::size_t kFsyncEach = 8;
    std::vector<std::unique_ptr<DurableFile>> m_files;
    bool m_syncLater = false;
};

// No spool file is written before RecoverQueue's phase 1 has moved the leftovers aside.
void AllowSpooling();
void WaitUntilSpoolingAllowed();
bool SpoolingAllowed();
// Closes the gate again (tests that run several starts in one process).
void HoldSpooling();

} // namespace qp
