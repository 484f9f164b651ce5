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
#include <sys/stat.h>
#include <unistd.h>

namespace qp {

namespace {

constexpr int kSuffixDigits = 16;

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

mode_t ModeOf(QFileDevice::Permissions permissions)
{
    mode_t mode = 0;
    const std::pair<QFileDevice::Permission, mode_t> bits[] = {
        {QFileDevice::ReadOwner, S_IRUSR}, {QFileDevice::WriteOwner, S_IWUSR}, {QFileDevice::ExeOwner, S_IXUSR},
        {QFileDevice::ReadGroup, S_IRGRP}, {QFileDevice::WriteGroup, S_IWGRP}, {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH}, {QFileDevice::WriteOther, S_IWOTH}, {QFileDevice::ExeOther, S_IXOTH}};
    for (const auto &[permission, bit] : bits)
        if (permissions.testFlag(permission))
            mode |= bit;
    return mode;
}

QByteArray ProcPathOf(int descriptor)
{
    return "/proc/self/fd/" + QByteArray::number(descriptor);
}

} // namespace

DurableFile::DurableFile(QString finalPath, QFileDevice::Permissions permissions)
    : m_finalPath(std::move(finalPath)), m_permissions(permissions)
{
}

DurableFile::~DurableFile() { discard(); }

bool DurableFile::open(QString *error)
{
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

bool DurableFile::openUnnamed(QString *error)
{
    const QByteArray dir = QFile::encodeName(QFileInfo(m_finalPath).absolutePath());
    const int fd = ::open(dir.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, ModeOf(m_permissions));
    if (fd < 0 || ::access(ProcPathOf(fd).constData(), F_OK) != 0) {
        if (fd >= 0)
            ::close(fd);
        return open(error);
    }
    m_file = std::make_unique<QFile>();
    if (!m_file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        m_file.reset();
        return open(error);
    }
    m_tempPath.clear();
    m_unnamed = true;
    m_synced = false;
    return true;
}

bool DurableFile::write(const QByteArray &bytes, QString *error)
{
    if (!m_file || !m_file->isOpen() || m_file->write(bytes) != bytes.size()) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2")
                         .arg(m_unnamed ? m_finalPath : m_tempPath,
                              m_file ? m_file->errorString() : QStringLiteral("not open"));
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
    bool ok = m_file->flush();
    QString reason = m_file->errorString();
    if (ok && withFsync && ::fsync(m_file->handle()) != 0) {
        ok = false;
        reason = ErrnoText(errno);
    }
    if (!m_unnamed)
        m_file->close();  // an unnamed file would be gone
    if (!ok) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(m_unnamed ? m_finalPath : m_tempPath, reason);
        discard();
        return false;
    }
    m_synced = true;
    return true;
}

int DurableFile::moveToNewName(const QString &target)
{
    if (!m_file || !m_synced)
        return EBADF;
    int failure = 0;
    if (m_unnamed) {
        // linkat refuses an existing name, as the rename below does.
        if (::linkat(AT_FDCWD, ProcPathOf(m_file->handle()).constData(), AT_FDCWD,
                     QFile::encodeName(target).constData(), AT_SYMLINK_FOLLOW) != 0)
            failure = errno;
    } else {
        failure = RenameNoReplace(m_tempPath, target);
    }
    if (failure == 0) {
        m_file->close();
        m_file.reset();
        m_unnamed = false;
        m_tempPath.clear();
    }
    return failure;
}

bool DurableFile::commit(QString *error)
{
    if (m_unnamed) {
        if (error)
            *error = QStringLiteral("Cannot write %1: unnamed file").arg(m_finalPath);
        discard();
        return false;
    }
    if (!sync(error))
        return false;
    if (::rename(QFile::encodeName(m_tempPath).constData(), QFile::encodeName(m_finalPath).constData()) != 0) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(m_finalPath, ErrnoText(errno));
        discard();
        return false;
    }
    m_file.reset();
    m_tempPath.clear();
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
        if (!m_unnamed)
            QFile::remove(m_tempPath);
        m_file.reset();
    }
    m_tempPath.clear();
    m_synced = false;
    m_unnamed = false;
}

bool DurableFile::writeWhole(const QString &finalPath, const QByteArray &bytes, QString *error,
                             QFileDevice::Permissions permissions)
{
    DurableFile file(finalPath, permissions);
    return file.open(error) && file.write(bytes, error) && file.commit(error);
}

bool DurableFile::isTempNameOf(const QString &fileName, const QString &base)
{
    const QLatin1String marker(kTempMarker);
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
    DirectorySyncs::State &state = syncs.byDirectory[dirPath];
    if (!state.next)
        state.next = std::make_shared<SyncBatch>();
    const std::shared_ptr<SyncBatch> mine = state.next;
    while (!mine->done) {
        if (state.running) {
            syncs.finished.wait(locker);
            continue;
        }
        // No fsync runs, so the waiting batch is this caller's own: it began
        // after every caller of the batch had made its change.
        state.running = true;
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
