// Safe opening of the program's own files (see SafeFile.h).
#include "core/SafeFile.h"
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qp {
namespace {

// O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link,
// O_NONBLOCK keeps open from waiting on a FIFO that has no writer, and O_CLOEXEC keeps the
// descriptor out of started child processes.
constexpr int kAlways = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int Failed(const QString &path, const char *verb, int failure, QString *error)
{
    if (error)
        *error = QStringLiteral("Cannot %1 %2: %3")
                     .arg(QLatin1String(verb), path,
                          failure == EINVAL ? QStringLiteral("not a regular file")
                                            : QString::fromLocal8Bit(std::strerror(failure)));
    // errno is set after the message is built, so the formatting calls cannot overwrite the value
    // the caller reads.
    errno = failure;
    return -1;
}

// Refuses a descriptor that is not a regular file (closing it).
int RegularOnly(int fd, const QString &path, const char *verb, QString *error)
{
    if (fd < 0)
        return Failed(path, verb, errno, error);
    struct stat info {};
    // The check is made with fstat on the opened descriptor, not on the path, so the file checked
    // is the very one opened, even if the path is changed meanwhile; EINVAL marks a file that is
    // not regular.
    const int failure = ::fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
    if (failure != 0) {
        ::close(fd);
        return Failed(path, verb, failure, error);
    }
    return fd;
}

const char *VerbOf(int flags)
{
    return (flags & O_ACCMODE) == O_RDONLY ? "read" : "write";
}

} // namespace

int OpenRegularFile(const QString &path, int flags, QString *error)
{
    // The creating and truncating flags are stripped, so this call only opens a file that already
    // exists and never empties one before its type is checked.
    const int fd =
        ::open(QFile::encodeName(path).constData(), (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | kAlways);
    return RegularOnly(fd, path, VerbOf(flags), error);
}

int CreateNewFile(const QString &path, int flags, mode_t mode, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CREAT | O_EXCL | kAlways, mode);
    return RegularOnly(fd, path, "create", error);
}

std::optional<QByteArray> ReadOwnSecretFile(const QString &path, qsizetype maxBytes)
{
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // Any group or other permission bit, or an owner other than the effective user, refuses the
    // file.
    if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EPERM;
        return std::nullopt;
    }
    // The buffer is sized to maxBytes and filled until it is full or read returns 0 at end of
    // file; a 10-byte file with maxBytes 8192 gives size 10, a longer file only its first maxBytes
    // bytes.
    QByteArray bytes(maxBytes, Qt::Uninitialized);
    qsizetype size = 0;
    ssize_t got = 0;
    while (size < bytes.size() && (got = ::read(fd, bytes.data() + size, size_t(bytes.size() - size))) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // errno is saved before close, which may change it.
            const int failure = errno;
            ::close(fd);
            errno = failure;
            return std::nullopt;
        }
        size += got;
    }
    ::close(fd);
    bytes.truncate(size);
    return bytes;
}

bool OpenRegularFile(QFile &file, QIODevice::OpenMode mode, QString *error)
{
    // ReadWrite is tested first because it contains the WriteOnly bit.
    int flags = (mode & QIODevice::ReadWrite) == QIODevice::ReadWrite ? O_RDWR
                : (mode & QIODevice::WriteOnly)                       ? O_WRONLY
                                                                      : O_RDONLY;
    if (mode & QIODevice::Append)
        flags |= O_APPEND;
    const int fd = (mode & QIODevice::NewOnly) ? CreateNewFile(file.fileName(), flags, 0600, error)
                                               : OpenRegularFile(file.fileName(), flags, error);
    if (fd < 0)
        return false;
    // The QFile owns the descriptor only once its open succeeds; on failure it is closed here.
    if (file.open(fd, mode & ~QIODevice::NewOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    if (error)
        *error = QStringLiteral("Cannot open %1: %2").arg(file.fileName(), file.errorString());
    return false;
}

bool WriteAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, so the loop cannot spin without progress.
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

QString OwnLinkTarget(const QString &path)
{
    struct stat link {};
    // lstat does not follow the link; a path that cannot be examined (a missing file) comes back
    // unchanged.
    if (::lstat(QFile::encodeName(path).constData(), &link) != 0 || !S_ISLNK(link.st_mode))
        return path;
    if (link.st_uid != ::geteuid())
        return {};
    const QFileInfo info(path);
    const QString target = info.canonicalFilePath();
    if (target.isEmpty()) // dangling: the file is to be made where the link points
        return info.symLinkTarget();
    struct stat st {};
    // canonicalFilePath resolved every link in the chain, so the final file must belong to the
    // user too.
    if (::stat(QFile::encodeName(target).constData(), &st) != 0 || st.st_uid != ::geteuid())
        return {};
    return target;
}

} // namespace qp
