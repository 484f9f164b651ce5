// The spool directory, spool numbers, the commit of new spool files and the
// spooling gate, which keeps connection threads from writing n.dat names until
// the leftovers of an earlier run have been moved out of the way
// (QueueRecovery.cpp). Every rename here refuses to replace a file.
#include "queue/QueueFiles.h"
#include "core/DurableFile.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "queue/Dispatcher.h"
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

// Only a name seen to exist counts: an unreadable directory must not make
// every number look taken (the rename that follows refuses a real collision).
bool NameExists(const QString &path)
{
    struct stat info{};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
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
    auto file = std::make_unique<DurableFile>(QueueDir() + QLatin1String(kIncomingName), DurableFile::kPrivatePermissions);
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
