// The one way the program opens the files of its program and queue
// directories: no link followed (unless it is the user's own, where a file
// may be one), never blocking on a FIFO or device, regular files only, new
// files created exclusively with owner-only access. Any thread.
#pragma once
#include <QFile>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace qp {

// Opens an existing regular file. flags: the access mode (O_RDONLY, O_WRONLY,
// O_RDWR) and O_APPEND; O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added. A
// link, FIFO, device or directory is refused (ELOOP, or EINVAL for the ones
// not regular). Returns the descriptor, or -1 with errno set and *error
// naming the path.
int OpenRegularFile(const QString &path, int flags, QString *error = nullptr);
// Creates a file that must not exist yet (O_CREAT | O_EXCL, which follows no
// link) with the given mode, owner-only by default. The same return as above.
int CreateNewFile(const QString &path, int flags, mode_t mode = 0600, QString *error = nullptr);
// The same on a QFile (its fileName() set, not open): mode is ReadOnly,
// WriteOnly, ReadWrite, optionally with Append; NewOnly asks for CreateNewFile.
bool OpenRegularFile(QFile &file, QIODevice::OpenMode mode, QString *error = nullptr);

// A secret of the user (a password, a key): the first maxBytes bytes of an
// existing regular file that belongs to the user the program runs as and that
// nobody else may read or write. Nothing, with errno set, when it cannot be
// had: ENOENT none there, ELOOP or EINVAL a link or no regular file, EPERM
// another owner or access for others, or the read's own error.
std::optional<QByteArray> ReadOwnSecretFile(const QString &path, qsizetype maxBytes);

// Writes all of bytes to fd (again after a short write or EINTR).
bool WriteAll(int fd, const QByteArray &bytes);

// The file a path in the program directory stands for when the user chose to
// make it a symbolic link: the link's target when the link belongs to the
// user the program runs as, and so does its target (when that exists); the
// path itself when it is no link; empty for a link someone else planted.
QString OwnLinkTarget(const QString &path);

} // namespace qp
