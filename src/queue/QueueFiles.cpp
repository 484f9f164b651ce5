// The spool directory, spool numbers, the commit of new spool files and
// RecoverQueue with its two phases. The spooling gate keeps connection threads
// from writing n.dat names until the leftovers of an earlier run have been
// moved out of the way. Every rename here refuses to replace a file.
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
#include "queue/SpoolFile.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QWaitCondition>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace qp {

namespace {

// The base name of the temporary files of new spool files before they have a number.
const QString kIncomingBase = QStringLiteral("incoming");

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

// Only a name seen to exist counts: an unreadable directory must not make
// every number look taken (the rename that follows refuses a real collision).
bool NameExists(const QString &path)
{
    struct stat info{};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

bool IsRegularFile(const QString &path)
{
    struct stat info{};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

QStringList NamesMatching(const QDir &dir, const QString &pattern)
{
    return dir.entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
}

bool IsSpoolName(QStringView name)
{
    if (!name.endsWith(QLatin1String(".dat")) || name.size() == 4)
        return false;
    for (const QChar c : name.chopped(4))
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// The temporary files this program writes in the queue (n.dat or "incoming",
// the marker, 16 hex digits): never acknowledged, so never spool files. No
// other name is touched.
bool IsOwnTemporaryName(const QString &name)
{
    const qsizetype at = name.indexOf(QLatin1String(DurableFile::kTempMarker));
    if (at <= 0)
        return false;
    const QString base = name.left(at);
    return (base == kIncomingBase || IsSpoolName(base)) && DurableFile::isTempNameOf(name, base);
}

void RemoveCrashLeftovers(const QDir &dir)
{
    bool removed = false;
    const QString marker = QStringLiteral("*") + QLatin1String(DurableFile::kTempMarker) + QStringLiteral("*");
    for (const QString &name : NamesMatching(dir, marker)) {
        const QString path = dir.filePath(name);
        if (IsOwnTemporaryName(name) && IsRegularFile(path))
            removed = QFile::remove(path) || removed;
    }
    if (removed)
        SyncDirectory(dir.path());
}

// Phase 1 for one "*.dat" entry: a ".ren" name that does not exist yet
// (name.ren, else name.1.ren, name.2.ren, ...). Empty when it cannot be moved.
QString MoveAside(const QDir &dir, const QString &name)
{
    for (int k = 0; k < 100000; ++k) {
        const QString target =
            k == 0 ? name + QStringLiteral(".ren") : QStringLiteral("%1.%2.ren").arg(name).arg(k);
        const int failure = RenameNoReplace(dir.filePath(name), dir.filePath(target));
        if (failure == 0)
            return target;
        if (failure != EEXIST)
            break;
    }
    return {};
}

// Moves `from` to a fresh n.dat; 0 when it cannot (it then keeps its name).
int MoveToFreshNumber(const QString &from)
{
    for (;;) {
        const int n = NextSpoolNumber();
        const int failure = RenameNoReplace(from, SpoolFilePath(n));
        if (failure == 0)
            return n;
        SpoolNumberUnused();
        if (failure != EEXIST)
            return 0;
    }
}

[[noreturn]] void ThrowError(const QString &text)
{
    throw std::runtime_error(text.toStdString());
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
    // Mail is private: only the owner may list or read the queue.
    QDir().mkpath(ProgramDir());
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
        ThrowError(QStringLiteral("Cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    if (!QFileInfo(path).isDir())
        ThrowError(QStringLiteral("Cannot create %1: not a directory").arg(path));
    // The new directory entry itself must survive a crash, like the files in it.
    SyncDirectory(ProgramDir());
}

void RemoveQueueDirIfEmpty()
{
    QDir().rmdir(QueueDir());
}

namespace {

// The next number of the count, counted as waiting; whether its name is free
// is the caller's look.
int TakeSpoolNumber()
{
    QMutexLocker locker(&Counters().lock);
    Counters().WaitingCount += 1;
    return Counters().SentCount + Counters().WaitingCount + Counters().UnusedNumbers;
}

} // namespace

int NextSpoolNumber()
{
    for (;;) {
        const int n = TakeSpoolNumber();
        // An n.dat.ren twin needs no skip: it is this run's own take-over, and
        // a later start moves a colliding n.dat to another ".ren" name.
        if (!NameExists(SpoolFilePath(n))) {
            UpdateStatusLine();
            return n;
        }
        // A leftover that recovery could not move still owns its number.
        SpoolNumberUnused();
    }
}

SpoolFileSet::SpoolFileSet() = default;
SpoolFileSet::~SpoolFileSet() = default;

void SpoolFileSet::begin()
{
    auto file = std::make_unique<DurableFile>(QueueDir() + kIncomingBase, DurableFile::kPrivatePermissions);
    QString error;
    // The directory is nearly always there: it is made (or its absence
    // reported) when a file cannot be created in it.
    if (!file->open(&error)) {
        EnsureQueueDir();
        if (!file->open(&error))
            ThrowError(error);
    }
    m_files.push_back(std::move(file));
}

void SpoolFileSet::write(const QByteArray &bytes)
{
    QString error;
    if (m_files.empty() || !m_files.back()->write(bytes, &error))
        ThrowError(error);
}

void SpoolFileSet::finish()
{
    // Past a few files, one syncfs before the moves costs less than an fsync each.
    const bool fsyncNow = m_files.size() <= kFsyncEach;
    QString error;
    if (m_files.empty() || !m_files.back()->sync(&error, fsyncNow))
        ThrowError(error);
    m_syncLater = m_syncLater || !fsyncNow;
}

QList<int> SpoolFileSet::commit()
{
    if (m_syncLater && !SyncFileSystemOf(QueueDir()))
        ThrowError(QStringLiteral("Cannot sync %1: %2").arg(QueueDir(), QString::fromLocal8Bit(std::strerror(errno))));
    QList<int> numbers;
    QString failure;
    for (const auto &file : m_files) {
        int error = EEXIST;
        int n = 0;
        // The move refuses a name that is taken (a leftover that recovery
        // could not move owns its number): then the next number, as
        // NextSpoolNumber would pass it over, without a look beforehand.
        while (error == EEXIST) {
            n = TakeSpoolNumber();
            error = file->moveToNewName(SpoolFilePath(n));
            if (error != 0)
                SpoolNumberUnused();
        }
        if (error != 0) {
            failure = QStringLiteral("Cannot write %1: %2")
                          .arg(SpoolFilePath(n), QString::fromLocal8Bit(std::strerror(error)));
            break;
        }
        numbers.append(n);
    }
    UpdateStatusLine();
    // Sessions finishing together share one directory fsync, each waiting for
    // one that covers its own names.
    if (failure.isEmpty() && !SyncDirectoryShared(QueueDir()))
        failure = QStringLiteral("Cannot sync %1: %2").arg(QueueDir(), QString::fromLocal8Bit(std::strerror(errno)));
    if (!failure.isEmpty()) {
        // None of them was acknowledged: take back the ones already in place.
        for (const int n : std::as_const(numbers)) {
            QFile::remove(SpoolFilePath(n));
            SpoolNumberUnused();
        }
        SyncDirectory(QueueDir());
        m_files.clear();
        ThrowError(failure);
    }
    m_files.clear();
    m_syncLater = false;
    return numbers;
}

void RecoverQueue()
{
    OpenGateOnExit gateKeeper;
    const QDir dir(QueueDir());
    if (!dir.exists())
        return;
    RemoveCrashLeftovers(dir);
    RemoveStrayRetryFiles(dir);

    const QStringList entries =
        NamesMatching(dir, QStringLiteral("*.ren")) + NamesMatching(dir, QStringLiteral("*.dat"));
    if (entries.isEmpty())
        return;
    AddLogLine(Format(texts::Log021, {QString::number(entries.size())}));

    // Phase 1: every leftover leaves the n.dat names before this run numbers
    // anything. A ".ren" twin that exists already (a crash in an earlier
    // take-over) makes the file move to another ".ren" name, never over it.
    QStringList moved;
    for (const QString &name : entries) {
        if (name.endsWith(QLatin1String(".ren"), Qt::CaseSensitive)) {
            moved.append(name);
            continue;
        }
        const QString target = MoveAside(dir, name);
        if (!target.isEmpty())
            moved.append(target);
        // A file that cannot be moved keeps its name (numbering passes over it)
        // for a later start.
    }
    SetRetryFilesAside(dir, moved);
    SyncDirectory(dir.path());
    AllowSpooling();

    TheDesktop().markBusy();

    // Phase 2: new numbers, in list order; dispatched once the names are durable.
    QList<int> numbers;
    const qint64 now = Now().toSecsSinceEpoch();
    for (const QString &entry : std::as_const(moved)) {
        const QString from = dir.filePath(entry);
        if (!NameExists(from))
            continue;
        // A file that rests until a later attempt is counted deferred, not dispatched.
        if (const int n = MoveToFreshNumber(from); n != 0 && !ResumeRetryFile(dir, entry, n, now))
            numbers.append(n);
    }
    SyncDirectory(dir.path());
    for (const int n : std::as_const(numbers))
        DispatchSpoolFile(n);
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
