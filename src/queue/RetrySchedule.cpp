// Retry files, the agenda of deferred spool files and their recovery.
// The agenda's lock is taken alone; files are dispatched after it is released.
#include "queue/RetrySchedule.h"
#include "core/Clock.h"
#include "core/DurableFile.h"
#include "core/Options.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <map>
#include <vector>

namespace qp {
namespace {

constexpr int kTickMs = 5000;
constexpr qint64 kMaxRetryFile = 256;
const QLatin1String kRetrySuffix(".next");

// When a resting file is due: at its wall-clock time, or once its delay has
// passed on the steady clock, whichever comes first. A clock set back would
// otherwise hold the file for as long as the step.
struct Due {
    qint64 wall;
    qint64 steady;
};

QMutex g_agendaLock;
std::map<int, Due> g_agenda;  // spool number -> next attempt

// File n is due at wall-clock time `due`, read at wall-clock time `now`.
void Schedule(int n, qint64 due, qint64 now)
{
    const Due when{due, SteadySeconds() + std::max<qint64>(due - now, 0)};
    QMutexLocker locker(&g_agendaLock);
    g_agenda[n] = when;
}

std::optional<RetryState> ParseRetryFile(const QByteArray &bytes)
{
    RetryState state;
    bool haveFirst = false, haveAttempts = false, haveNext = false;
    for (const QByteArray &raw : bytes.split('\n')) {
        const QByteArray line = raw.trimmed();
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq);
        bool ok = false;
        const qint64 value = line.mid(eq + 1).toLongLong(&ok);
        if (!ok || value < 0)
            return std::nullopt;
        if (key == "first") {
            state.firstFailure = value;
            haveFirst = true;
        } else if (key == "attempts") {
            state.attempts = int(std::min<qint64>(value, 1000000));
            haveAttempts = true;
        } else if (key == "next") {
            state.nextAttempt = value;
            haveNext = true;
        }
    }
    if (!haveFirst || !haveAttempts || !haveNext)
        return std::nullopt;
    return state;
}

} // namespace

QString RetryFilePath(int n)
{
    return QueueDir() + QString::number(n) + kRetrySuffix;
}

std::optional<RetryState> ReadRetryState(int n)
{
    QFile file(RetryFilePath(n));
    if (!OpenQueueFile(file))
        return std::nullopt;
    return ParseRetryFile(file.read(kMaxRetryFile));
}

bool WriteRetryState(int n, const RetryState &state)
{
    const QByteArray bytes = "first=" + QByteArray::number(state.firstFailure) + "\nattempts="
        + QByteArray::number(state.attempts) + "\nnext=" + QByteArray::number(state.nextAttempt) + '\n';
    return DurableFile::writeWhole(RetryFilePath(n), bytes, nullptr, DurableFile::kPrivatePermissions);
}

void RemoveRetryFile(int n)
{
    {
        QMutexLocker locker(&g_agendaLock);
        g_agenda.erase(n);
    }
    QFile::remove(RetryFilePath(n));
}

bool TakeFromRetryAgenda(int n)
{
    QMutexLocker locker(&g_agendaLock);
    return g_agenda.erase(n) > 0;
}

qint64 RetryDelaySeconds(int attempts)
{
    static constexpr qint64 kMinutes[] = {5, 10, 20, 40};
    if (attempts >= 1 && attempts <= 4)
        return kMinutes[attempts - 1] * 60;
    return 60 * 60;
}

bool ScheduleNextAttempt(int n, qint64 now, int retryDays, RetryState &state)
{
    state = ReadRetryState(n).value_or(RetryState{now, 0, 0});
    // A clock set back must not keep a file for ever.
    state.firstFailure = std::min(state.firstFailure, now);
    if (now - state.firstFailure >= qint64(retryDays) * 24 * 60 * 60)
        return false;
    ++state.attempts;
    state.nextAttempt = now + RetryDelaySeconds(state.attempts);
    // Without its file the file is still retried in this run, and at once after a restart.
    WriteRetryState(n, state);
    Schedule(n, state.nextAttempt, now);
    return true;
}

int DispatchDueRetries(qint64 now)
{
    std::vector<int> due;
    const qint64 steady = SteadySeconds();
    {
        QMutexLocker locker(&g_agendaLock);
        for (auto it = g_agenda.begin(); it != g_agenda.end();) {
            if (it->second.wall <= now || it->second.steady <= steady) {
                due.push_back(it->first);
                it = g_agenda.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int n : due)
        DispatchDeferredFile(n);
    return int(due.size());
}

void StartRetrySchedule()
{
    {
        QMutexLocker locker(&g_agendaLock);
        g_agenda.clear();
    }
    static QPointer<QTimer> timer;
    if (timer || !QCoreApplication::instance())
        return;
    // Read at each tick: a machine that slept catches up at once (both clocks
    // count the sleep), and a clock set back changes nothing.
    timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [] { DispatchDueRetries(Now().toSecsSinceEpoch()); });
    timer->start(kTickMs);
}

int FilesInRetryAgenda()
{
    QMutexLocker locker(&g_agendaLock);
    return int(g_agenda.size());
}

bool ResumeRetryFile(int n, qint64 now)
{
    const std::optional<RetryState> state = ReadRetryState(n);
    // A time further ahead than the longest delay comes from a clock set back: due now.
    if (!state || !CurrentOptions()->RetryLater || state->nextAttempt <= now
        || state->nextAttempt > now + RetryDelaySeconds(INT_MAX))
        return false;
    Schedule(n, state->nextAttempt, now);
    SpoolFileDeferred();
    return true;
}

} // namespace qp
