// Rewriting the settings file and the log in place of themselves.
#include "core/RewriteFile.h"
#include "core/DurableFile.h"
#include "core/SafeFile.h"
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qp {
namespace {

bool Allowed(const QByteArray &path, const struct stat &st, int mode, mode_t bits)
{
    return (st.st_mode & bits) != 0 && ::access(path.constData(), mode) == 0;
}

bool DirectoryWritable(const QString &dir)
{
    const QByteArray name = QFile::encodeName(dir);
    struct stat st {};
    return ::stat(name.constData(), &st) == 0 && Allowed(name, st, W_OK, S_IWUSR | S_IWGRP | S_IWOTH);
}

QString CannotWrite(const QString &path) { return QStringLiteral("Unable to write to %1").arg(path); }

} // namespace

bool CanRewriteFile(const QString &path)
{
    const QString target = OwnLinkTarget(path);
    if (target.isEmpty())
        return false;
    const QByteArray name = QFile::encodeName(target);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0)
        return errno == ENOENT && DirectoryWritable(QFileInfo(target).absolutePath());
    return S_ISREG(st.st_mode) && Allowed(name, st, R_OK, S_IRUSR | S_IRGRP | S_IROTH)
        && Allowed(name, st, W_OK, S_IWUSR | S_IWGRP | S_IWOTH);
}

bool RewriteFile(const QString &path, const QByteArray &bytes, QString *error)
{
    const auto fail = [&] {
        if (error)
            *error = CannotWrite(path);
        return false;
    };
    if (!CanRewriteFile(path))
        return fail();
    const QString target = OwnLinkTarget(path);
    const QByteArray name = QFile::encodeName(target);
    struct stat st {};
    const bool exists = ::stat(name.constData(), &st) == 0;
    const QString dir = QFileInfo(target).absolutePath();

    if (!exists || DirectoryWritable(dir)) {
        DurableFile file(target);
        if (!file.open())
            return fail();
        if (exists) {
            // The new file is the old one's: mode first, before any byte is in it.
            if (::fchmod(file.handle(), st.st_mode & 07777) != 0)
                return fail();
            if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid())
                && ::fchown(file.handle(), st.st_uid, st.st_gid) != 0) {
                // Only the superuser may give a file away; the mode still holds.
            }
        }
        return (file.write(bytes) && file.commit()) || fail();
    }

    // A directory that is not writable: the file itself is rewritten in place.
    const int fd = OpenRegularFile(target, O_WRONLY);
    if (fd < 0)
        return fail();
    const bool ok = ::ftruncate(fd, 0) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    return ok || fail();
}

} // namespace qp
