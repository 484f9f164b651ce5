// The spool directory, spool numbers and RecoverQueue with its two phases.
// The spooling gate keeps connection threads from writing n.dat names until
// the leftovers of an earlier run have been moved out of the way.
#include "queue/QueueFiles.h"
#include "core/ActivityLog.h"
#include "core/Desktop.h"
#include "core/DurableFile.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "i18n/Translate.h"
#include "core/Clock.h"
#include "queue/Dispatcher.h"
#include "queue/RetrySchedule.h"
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QWaitCondition>
#include <stdexcept>

namespace qp {

namespace {

struct SpoolingGate {
    QMutex lock;
    QWaitCondition opened;
    bool open = false;
};

SpoolingGate &Gate()
{
    static SpoolingGate gate;
    return gate;
}

// Opens the gate when the scope is left, whichever way.
struct OpenGateOnExit {
    ~OpenGateOnExit() { AllowSpooling(); }
};

QStringList NamesMatching(const QDir &dir, const QString &pattern)
{
    return dir.entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
}

// DurableFile's temporary files: never acknowledged, so never spool files.
void RemoveCrashLeftovers(const QDir &dir)
{
    bool removed = false;
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.contains(QLatin1String(DurableFile::kTempMarker)))
            removed = QFile::remove(dir.filePath(name)) || removed;
    }
    if (removed)
        SyncDirectory(dir.path());
}

} // namespace

QString QueueDir()
{
    return ProgramDir() + QStringLiteral("queue/");
}

void EnsureQueueDir()
{
    const QString path = QueueDir();
    QDir dir(path);
    if (dir.exists())
        return;
    if (!QDir().mkpath(path))
        throw std::runtime_error(QStringLiteral("Cannot create %1").arg(path).toStdString());
    // The new directory entry itself must survive a crash, like the files in it.
    SyncDirectory(ProgramDir());
}

void RemoveQueueDirIfEmpty()
{
    QDir().rmdir(QueueDir());
}

int NextSpoolNumber()
{
    int n;
    {
        QMutexLocker locker(&Counters().lock);
        Counters().WaitingCount += 1;
        n = Counters().SentCount + Counters().WaitingCount;
    }
    UpdateStatusLine();
    return n;
}

void RecoverQueue()
{
    OpenGateOnExit gateKeeper;
    const QDir dir(QueueDir());
    if (!dir.exists())
        return;
    RemoveCrashLeftovers(dir);
    RemoveStrayRetryFiles(dir);

    QStringList entries =
        NamesMatching(dir, QStringLiteral("*.ren")) + NamesMatching(dir, QStringLiteral("*.dat"));
    if (entries.isEmpty())
        return;
    AddLogLine(Format(texts::Log021, {QString::number(entries.size())}));

    // Phase 1: every leftover leaves the n.dat names before this run numbers anything.
    QStringList moved;
    for (const QString &name : std::as_const(entries)) {
        if (name.endsWith(QLatin1String(".ren"), Qt::CaseSensitive))
            moved.append(name.chopped(4));
        else if (QFile::rename(dir.filePath(name), dir.filePath(name + QStringLiteral(".ren"))))
            moved.append(name);
        // A file that cannot be moved stays where it is for a later start.
    }
    SetRetryFilesAside(dir, moved);
    SyncDirectory(dir.path());
    AllowSpooling();

    TheDesktop().markBusy();

    // Phase 2: new numbers, in list order.
    for (const QString &entry : std::as_const(moved)) {
        const QString from = dir.filePath(entry + QStringLiteral(".ren"));
        if (!QFile::exists(from))
            continue;
        const int n = NextSpoolNumber();
        if (!QFile::rename(from, dir.filePath(QString::number(n) + QStringLiteral(".dat")))) {
            // The number names no file; the leftover keeps its name for a later start.
            SpoolFileDone();
            continue;
        }
        if (!ResumeRetryFile(dir, entry, n, Now().toSecsSinceEpoch()))
            DispatchSpoolFile(n);
    }
    SyncDirectory(dir.path());
}

void AllowSpooling()
{
    QMutexLocker locker(&Gate().lock);
    Gate().open = true;
    Gate().opened.wakeAll();
}

void WaitUntilSpoolingAllowed()
{
    QMutexLocker locker(&Gate().lock);
    while (!Gate().open)
        Gate().opened.wait(&Gate().lock);
}

bool SpoolingAllowed()
{
    QMutexLocker locker(&Gate().lock);
    return Gate().open;
}

void HoldSpooling()
{
    QMutexLocker locker(&Gate().lock);
    Gate().open = false;
}

} // namespace qp
