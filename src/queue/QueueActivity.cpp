// The register of spool numbers in delivery, and the queue window's two actions.
#include "queue/QueueActivity.h"
#include "core/Desktop.h"
#include "core/DurableFile.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/RetrySchedule.h"
#include "queue/SpoolFile.h"
#include <QFile>
#include <QMutex>

namespace qp {
namespace {

QMutex g_lock;
QHash<int, SpoolActivity> g_activity;

// Under g_lock: a sender job may still take or hold the file.
bool busy(int n)
{
    const auto it = g_activity.constFind(n);
    return it != g_activity.cend() && it->stage != SpoolActivity::Stage::Finished;
}

} // namespace

void NoteDispatched(int n)
{
    QMutexLocker locker(&g_lock);
    g_activity[n] = SpoolActivity{};
}

void NoteDeliveryStarted(int n)
{
    QMutexLocker locker(&g_lock);
    g_activity[n].stage = SpoolActivity::Stage::Delivering;
}

void NoteDeliveryFailure(int n, const QString &text)
{
    QMutexLocker locker(&g_lock);
    g_activity[n].lastFailure = text;
}

void NoteDeliveryFinished(int n)
{
    QMutexLocker locker(&g_lock);
    // A file delivered or returned leaves the register with the queue, so that
    // the register holds no more than the queue however long the run.
    if (!QFile::exists(SpoolFilePath(n)))
        g_activity.remove(n);
    else
        g_activity[n].stage = SpoolActivity::Stage::Finished;
}

QHash<int, SpoolActivity> QueueActivitySnapshot()
{
    QMutexLocker locker(&g_lock);
    return g_activity;
}

void ClearQueueActivity()
{
    QMutexLocker locker(&g_lock);
    g_activity.clear();
}

QueueAction RemoveIdleSpoolFile(int n)
{
    QMutexLocker locker(&g_lock);
    if (busy(n))
        return QueueAction::Busy;
    if (!QFile::remove(SpoolFilePath(n)))
        return QueueAction::Failed;
    const bool deferred = TakeFromRetryAgenda(n);
    RemoveRetryFile(n);
    g_activity.remove(n);
    locker.unlock();
    if (deferred)
        DeferredFileDropped();
    return QueueAction::Done;
}

QueueAction RetryIdleSpoolFile(int n, int *newNumber)
{
    QMutexLocker locker(&g_lock);
    if (busy(n))
        return QueueAction::Busy;
    // A new number, as the queue's take-over at start does: the counters stay in step.
    const int fresh = NextSpoolNumber();
    if (RenameNoReplace(SpoolFilePath(n), SpoolFilePath(fresh)) != 0) {
        // The number is drawn; counting it as unused keeps the sum of the counters right.
        locker.unlock();
        SpoolNumberUnused();
        return QueueAction::Failed;
    }
    // A retry now starts the schedule afresh; a file that rested in it leaves it.
    const bool deferred = TakeFromRetryAgenda(n);
    RemoveRetryFile(n);
    g_activity.remove(n);
    g_activity[fresh] = SpoolActivity{};
    if (newNumber)
        *newNumber = fresh;
    locker.unlock();
    if (deferred)
        DeferredFileDropped();
    TheDesktop().markBusy();  // as for any new mail: the idle close waits for it
    DispatchSpoolFile(fresh);
    return QueueAction::Done;
}

} // namespace qp
