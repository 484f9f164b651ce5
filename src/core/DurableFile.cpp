// Durable writes: temporary file, fsync, rename, directory fsync.
#include "core/DurableFile.h"
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qp {

namespace {

// A 64-bit random value is exactly 16 hex digits once zero-padded, so every temporary name has the
// same length, which isTempNameOf relies on.
constexpr int kSuffixDigits = 16;

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

DurableFile::DurableFile(QString finalPath, QFileDevice::Permissions permissions)
    : m_finalPath(std::move(finalPath)), m_permissions(permissions)
{
}

DurableFile::~DurableFile() { discard(); }

bool DurableFile::open(QString *error)
{
    // Only a name that is already taken draws a new suffix, up to 16 times; any other open failure
    // (a missing directory, no permission) stops at the first try.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString suffix =
            QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(), kSuffixDigits, 16, QLatin1Char('0'));
        m_tempPath = m_finalPath + QLatin1String(kTempMarker) + suffix;
        m_file = std::make_unique<QFile>(m_tempPath);
        // NewOnly is O_EXCL: never an existing file, never through a symlink.
        if (m_file->open(QIODevice::WriteOnly | QIODevice::NewOnly, m_permissions)) {
            m_synced = false;
            return true;
        }
        if (m_file->exists())
            continue;
        break;
    }
    if (error)
        *error = QStringLiteral("Cannot create %1: %2").arg(m_tempPath, m_file->errorString());
    m_file.reset();
    m_tempPath.clear();
    return false;
}

bool DurableFile::write(const QByteArray &bytes, QString *error)
{
    // A short write counts as a failure; without an open file the reason given is "not open".
    if (!m_file || !m_file->isOpen() || m_file->write(bytes) != bytes.size()) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2")
                         .arg(m_tempPath, m_file ? m_file->errorString() : QStringLiteral("not open"));
        return false;
    }
    return true;
}

bool DurableFile::sync(QString *error, bool withFsync)
{
    if (!m_file || !m_file->isOpen()) {
        if (error)
            *error = QStringLiteral("Cannot write %1: not open").arg(m_finalPath);
        return false;
    }
    // QFile buffers in user space, so the flush must come first or fsync would miss the bytes
    // still held there. The reason is captured before close() can change it.
    bool ok = m_file->flush();
    QString reason = m_file->errorString();
    if (ok && withFsync && ::fsync(m_file->handle()) != 0) {
        ok = false;
        reason = ErrnoText(errno);
    }
    // The file is closed on both paths. On failure discard() also removes it, so a failed sync
    // leaves no temporary file behind.
    m_file->close();
    if (!ok) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(m_tempPath, reason);
        discard();
        return false;
    }
    m_synced = true;
    return true;
}

int DurableFile::moveToNewName(const QString &target)
{
    // Without a successful sync() first, the move is refused with an errno-style code and nothing
    // changes.
    if (!m_file || !m_synced)
        return EBADF;
    const int failure = RenameNoReplace(m_tempPath, target);
    // Only a completed move forgets the temporary file. After EEXIST, m_file is still set, so the
    // caller can try another target or the destructor removes the file.
    if (failure == 0) {
        m_file.reset();
        m_tempPath.clear();
    }
    return failure;
}

bool DurableFile::commit(QString *error)
{
    if (!sync(error))
        return false;
    // The data was fsync'ed by sync() before this rename, so after a crash finalPath names either
    // the old file or the whole new one.
    if (::rename(QFile::encodeName(m_tempPath).constData(), QFile::encodeName(m_finalPath).constData()) != 0) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(m_finalPath, ErrnoText(errno));
        discard();
        return false;
    }
    // The temporary name is gone after the rename. Clearing it keeps discard() from removing a
    // later file that takes that name.
    m_file.reset();
    m_tempPath.clear();
    // The directory fsync makes the rename itself durable. When it fails, the call answers false
    // even though finalPath already holds the new content.
    if (!SyncDirectory(QFileInfo(m_finalPath).absolutePath())) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(m_finalPath, ErrnoText(errno));
        return false;
    }
    return true;
}

void DurableFile::discard()
{
    if (m_file) {
        m_file->close();
        // This runs only while the object still owns an unmoved file, so a file that was committed
        // or moved is never removed here.
        QFile::remove(m_tempPath);
        m_file.reset();
    }
    m_tempPath.clear();
    m_synced = false;
}

bool DurableFile::writeWhole(const QString &finalPath, const QByteArray &bytes, QString *error,
                             QFileDevice::Permissions permissions)
{
    DurableFile file(finalPath, permissions);
    // Each step runs only after the previous one succeeds. On any failure the local object's
    // destructor discards the temporary file.
    return file.open(error) && file.write(bytes, error) && file.commit(error);
}

bool DurableFile::isTempNameOf(const QString &fileName, const QString &base)
{
    const QLatin1String marker(kTempMarker);
    // For example, base "a.ini" (5 characters) plus the 7-character marker plus 16 digits gives
    // 28; any other length is rejected before the characters are checked.
    if (fileName.size() != base.size() + marker.size() + kSuffixDigits || !fileName.startsWith(base) ||
        QStringView(fileName).sliced(base.size(), marker.size()) != marker)
        return false;
    for (const QChar c : QStringView(fileName).last(kSuffixDigits))
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

bool SyncDirectory(const QString &dirPath)
{
    const int fd = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    // errno is saved before close(), which may overwrite it, so the caller sees the fsync's error.
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return ok;
}

namespace {

// One group commit per directory: the callers waiting while an fsync runs form
// the next batch, whose first caller to find no fsync running syncs for all.
struct SyncBatch {
    bool done = false;
    bool ok = false;
    int error = 0;
};

struct DirectorySyncs {
    std::mutex lock;
    std::condition_variable finished;
    struct State {
        bool running = false;
        std::shared_ptr<SyncBatch> next;
    };
    std::map<QString, State> byDirectory;
};

DirectorySyncs &Syncs()
{
    static DirectorySyncs syncs;
    return syncs;
}

} // namespace

bool SyncDirectoryShared(const QString &dirPath)
{
    DirectorySyncs &syncs = Syncs();
    std::unique_lock locker(syncs.lock);
    // The first call for a directory creates its entry, and the entry stays for later calls.
    DirectorySyncs::State &state = syncs.byDirectory[dirPath];
    if (!state.next)
        state.next = std::make_shared<SyncBatch>();
    const std::shared_ptr<SyncBatch> mine = state.next;
    // A caller that arrives while an fsync runs waits for it to end. It then runs its own batch
    // itself, unless another waiter started that batch first.
    while (!mine->done) {
        if (state.running) {
            syncs.finished.wait(locker);
            continue;
        }
        // No fsync runs, so the waiting batch is this caller's own: it began
        // after every caller of the batch had made its change.
        state.running = true;
        // From here on, new arrivals form a fresh batch, because their changes may come after this
        // fsync began.
        state.next.reset();
        locker.unlock();
        const bool ok = SyncDirectory(dirPath);
        const int error = ok ? 0 : errno;
        locker.lock();
        mine->done = true;
        mine->ok = ok;
        mine->error = error;
        state.running = false;
        syncs.finished.notify_all();
    }
    // Every caller of one batch gets the same result and errno.
    errno = mine->error;
    return mine->ok;
}

bool SyncFileSystemOf(const QString &dirPath)
{
    const int fd = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::syncfs(fd) == 0;
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return ok;
}

int RenameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // Flags the file system does not support show up as EINVAL, ENOSYS or EOPNOTSUPP. Any other
    // error, EEXIST included, is returned unchanged.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    const int failure = errno;
    if (failure != EINVAL && failure != ENOSYS && failure != EOPNOTSUPP)
        return failure;
    // A file system without the flag: link fails on an existing name. A crash
    // between the two steps leaves both names on one file, never a lost one.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    ::unlink(source.constData());
    return 0;
}

} // namespace qp
