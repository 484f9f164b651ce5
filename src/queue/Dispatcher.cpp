// Delivery slots, dispatch, completion, status line and spam throttle.
// Lock order: the counters' lock, then the slots' own lock. Jobs that get a
// slot are started only after both locks are released.
#include "queue/Dispatcher.h"
#include "core/ActivityLog.h"
#include "core/Desktop.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "i18n/Translate.h"
#include <QMutex>
#include <algorithm>
#include <deque>
#include <vector>

namespace qp {
namespace {

constexpr int kMaxSlots = kMaxDeliverySlots;
constexpr int kNormalTickMs = 15000;
constexpr int kBurstFiles = 20;

using Job = std::function<void()>;
using ReadyJobs = std::vector<Job>;

// The counting semaphore with its queue of jobs waiting for a slot.
struct SlotState {
    QMutex lock;
    int count = 0;
    bool released = false;
    std::deque<Job> waiting;

    bool giveBack(int k)
    {
        if (k < 0 || count + k > kMaxSlots)
            return false;
        count += k;
        return true;
    }
    int drain(int upTo)
    {
        const int taken = std::clamp(upTo, 0, count);
        count -= taken;
        return taken;
    }
    // Free slots go to the waiting jobs in arrival order; the caller starts them
    // once it holds no lock.
    void handOff(ReadyJobs &ready)
    {
        while (count > 0 && !waiting.empty()) {
            --count;
            ready.push_back(std::move(waiting.front()));
            waiting.pop_front();
        }
    }
};

SlotState &Slots()
{
    static SlotState slots;
    return slots;
}

QMutex g_starterLock;
SenderStarter g_starter;

// Serializes reading the counters with posting the text, so the status lines
// reach the UI in the order of the counts they show.
QMutex g_statusLock;

void StartReady(ReadyJobs &ready)
{
    for (Job &job : ready)
        job();
}

int MaxThreadsNow() { return CurrentOptions()->MaxThreads; }

// Counters' lock held.
void ResetSlotsLocked(RunCounters &c, ReadyJobs &ready)
{
    c.SlotsNeedReset = false;
    SlotState &s = Slots();
    QMutexLocker slotLocker(&s.lock);
    s.drain(40);
    s.giveBack(MaxThreadsNow());
    s.handOff(ready);
}

} // namespace

void CreateDeliverySlots(int maxThreads)
{
    ReadyJobs ready;
    {
        SlotState &s = Slots();
        QMutexLocker locker(&s.lock);
        s.released = false;
        s.count = std::clamp(maxThreads, 0, kMaxSlots);
        s.handOff(ready);
    }
    UpdateOptions([maxThreads](TOpciones &o) { o.ActiveMaxThreads = maxThreads; });
    StartReady(ready);
}

void ReleaseDeliverySlots()
{
    std::deque<Job> dropped;
    SlotState &s = Slots();
    QMutexLocker locker(&s.lock);
    s.released = true;
    s.count = 0;
    dropped.swap(s.waiting);
    locker.unlock();
}

void SetSenderStarter(SenderStarter starter)
{
    QMutexLocker locker(&g_starterLock);
    g_starter = std::move(starter);
}

void DispatchSpoolFile(int n)
{
    SenderStarter starter;
    {
        QMutexLocker locker(&g_starterLock);
        starter = g_starter;
    }
    if (starter)
        starter(n);
}

void RefuseDispatch(int n)
{
    const QString prefix = QStringLiteral("[%1] ").arg(n);
    AddLogLine(prefix + Text(texts::Log012));
    AddLogLine(prefix + Text(texts::Dialogs006));
    TheDesktop().errorBeep();
    SpoolFileDone();
}

namespace {

// One change to the counters that may leave nothing waiting for delivery: then
// the slots are reset where needed and the program marked idle.
template <typename Change>
void CountersChanged(Change change)
{
    ReadyJobs ready;
    bool empty;
    {
        RunCounters &c = Counters();
        QMutexLocker locker(&c.lock);
        change(c);
        empty = c.WaitingCount - c.DeferredCount <= 0;
        // With nothing waiting no job holds or waits for a slot, so the reset
        // is exact when done in the same step as the test.
        if (empty && c.SlotsNeedReset)
            ResetSlotsLocked(c, ready);
    }
    UpdateStatusLine();
    if (empty)
        TheDesktop().markIdle();
    StartReady(ready);
}

void NumberFinished(bool sent)
{
    CountersChanged([sent](RunCounters &c) {
        ++(sent ? c.SentCount : c.UnusedNumbers);
        --c.WaitingCount;
    });
}

} // namespace

void SpoolFileDone()
{
    NumberFinished(true);
}

void SpoolNumberUnused()
{
    NumberFinished(false);
}

void SpoolFileDeferred()
{
    CountersChanged([](RunCounters &c) { ++c.DeferredCount; });
}

void DeferredFileDropped()
{
    CountersChanged([](RunCounters &c) {
        c.DeferredCount = std::max(0, c.DeferredCount - 1);
        ++c.UnusedNumbers;
        --c.WaitingCount;
    });
}

void DispatchDeferredFile(int n)
{
    {
        RunCounters &c = Counters();
        QMutexLocker locker(&c.lock);
        c.DeferredCount = std::max(0, c.DeferredCount - 1);
    }
    UpdateStatusLine();
    TheDesktop().markBusy();
    DispatchSpoolFile(n);
}

namespace {
QMutex g_noteLock;
QString g_statusNote;
} // namespace

QString StatusLineText()
{
    int sent, waiting, deferred;
    {
        QMutexLocker locker(&Counters().lock);
        sent = Counters().SentCount;
        deferred = Counters().DeferredCount;
        waiting = Counters().WaitingCount - deferred;
    }
    QString text = Format(texts::Main002, {QString::number(sent)}) + QStringLiteral(", ")
        + Format(texts::Main003, {QString::number(waiting)});
    // Only while a file is deferred, so the line stays as it was without retries.
    if (deferred > 0)
        text += QStringLiteral(", ") + Format(texts::Main016, {QString::number(deferred)});
    QMutexLocker locker(&g_noteLock);
    if (!g_statusNote.isEmpty())
        text += QStringLiteral(" - ") + g_statusNote;
    return text;
}

void SetStatusNote(const QString &note)
{
    {
        QMutexLocker locker(&g_noteLock);
        if (g_statusNote == note)
            return;
        g_statusNote = note;
    }
    UpdateStatusLine();
}

void UpdateStatusLine()
{
    QMutexLocker locker(&g_statusLock);
    TheDesktop().setStatusLine(StatusLineText());
}

void WhenDeliverySlotFree(std::function<void()> start)
{
    ReadyJobs ready;
    {
        SlotState &s = Slots();
        QMutexLocker locker(&s.lock);
        if (s.released)
            return;
        s.waiting.push_back(std::move(start));
        s.handOff(ready);
    }
    StartReady(ready);
}

void GiveBackDeliverySlot()
{
    ReadyJobs ready;
    {
        RunCounters &c = Counters();
        QMutexLocker locker(&c.lock);
        if (!c.ThrottleHold) {
            SlotState &s = Slots();
            QMutexLocker slotLocker(&s.lock);
            s.giveBack(1);
            s.handOff(ready);
        }
    }
    StartReady(ready);
}

bool GiveBackSlots(int k)
{
    ReadyJobs ready;
    bool ok;
    {
        SlotState &s = Slots();
        QMutexLocker locker(&s.lock);
        ok = s.giveBack(k);
        s.handOff(ready);
    }
    StartReady(ready);
    return ok;
}

int DrainSlots(int upTo)
{
    SlotState &s = Slots();
    QMutexLocker locker(&s.lock);
    return s.drain(upTo);
}

int FreeDeliverySlots()
{
    SlotState &s = Slots();
    QMutexLocker locker(&s.lock);
    return s.count;
}

int JobsWaitingForSlot()
{
    SlotState &s = Slots();
    QMutexLocker locker(&s.lock);
    return static_cast<int>(s.waiting.size());
}

void ResetDeliverySlots()
{
    ReadyJobs ready;
    {
        RunCounters &c = Counters();
        QMutexLocker locker(&c.lock);
        ResetSlotsLocked(c, ready);
    }
    StartReady(ready);
}

void ApplyMaxThreads()
{
    const OptionsSnapshot options = CurrentOptions();
    const int newLimit = options->MaxThreads;
    const int oldLimit = options->ActiveMaxThreads;
    ReadyJobs ready;
    {
        RunCounters &c = Counters();
        QMutexLocker locker(&c.lock);
        SlotState &s = Slots();
        QMutexLocker slotLocker(&s.lock);
        if (newLimit > oldLimit) {
            s.giveBack(newLimit - oldLimit);
        } else if (newLimit < oldLimit) {
            s.drain(oldLimit - newLimit);
            c.SlotsNeedReset = true;
        }
        s.handOff(ready);
    }
    UpdateOptions([newLimit](TOpciones &o) { o.ActiveMaxThreads = newLimit; });
    StartReady(ready);
}

int NoSpamTimerTimer(int intervalMs)
{
    int next = intervalMs;
    int burst = 0;
    ReadyJobs ready;
    {
        RunCounters &c = Counters();
        QMutexLocker locker(&c.lock);
        SlotState &s = Slots();
        QMutexLocker slotLocker(&s.lock);
        if (intervalMs != kNormalTickMs) {  // a penalty period has just ended
            next = kNormalTickMs;
            s.giveBack(MaxThreadsNow());
            c.ThrottleHold = false;
            c.SlotsNeedReset = true;
        }
        if (c.SentCount - c.SentAtLastTick >= kBurstFiles) {
            burst = ++c.BurstCount;
            next = c.BurstCount * 60000;
            c.ThrottleHold = true;
            s.drain(30);
        }
        c.SentAtLastTick = c.SentCount;
        // Only now may waiting jobs have the slots: a burst seen on the tick
        // that ends a penalty takes the slots just given back.
        s.handOff(ready);
    }
    if (burst > 0)
        AddLogLine(Format(texts::Log004, {QString::number(burst)}));
    StartReady(ready);
    return next;
}

bool ThrottleHoldSet()
{
    QMutexLocker locker(&Counters().lock);
    return Counters().ThrottleHold;
}

} // namespace qp
