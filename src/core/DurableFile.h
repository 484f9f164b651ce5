// Files that must be whole on stable storage before the program says so:
// written under a temporary name in the target's directory, flushed, fsync'ed,
// renamed into place, and the directory fsync'ed. A crash leaves either no
// file or the whole one (plus, at worst, a temporary file that nothing reads).
#pragma once
#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>

namespace qp {

class DurableFile {
public:
    // permissions: those of a newly created file (the umask still applies).
    explicit DurableFile(QString finalPath, QFileDevice::Permissions permissions = kDefaultPermissions);
    ~DurableFile();  // discards the temporary file when it was not moved into place
    DurableFile(const DurableFile &) = delete;
    DurableFile &operator=(const DurableFile &) = delete;

    // Temporary name: finalPath + kTempMarker + 16 lower-case hex digits, same directory.
    bool open(QString *error = nullptr);
    bool write(const QByteArray &bytes, QString *error = nullptr);
    // Flush, fsync, rename over finalPath, fsync the directory.
    bool commit(QString *error = nullptr);
    // Flush, fsync and close the temporary file, which stays under its name.
    // withFsync false: the caller syncs the whole file system (syncfs) before
    // the move, which is cheaper than one fsync per file for many files.
    bool sync(QString *error = nullptr, bool withFsync = true);
    // After sync(): moves the temporary file to `target` only when no file of
    // that name exists (the directory is not fsync'ed). 0 or the errno;
    // EEXIST leaves the temporary file for another try.
    int moveToNewName(const QString &target);
    void discard();
    // The open temporary file's descriptor (-1 when not open), e.g. for fchmod.
    int handle() const { return m_file ? m_file->handle() : -1; }

    static bool writeWhole(const QString &finalPath, const QByteArray &bytes, QString *error = nullptr,
                           QFileDevice::Permissions permissions = kDefaultPermissions);
    // The marker of temporary names, and whether a file name (without directory)
    // is exactly base + marker + the 16-digit suffix this class writes.
    static constexpr const char *kTempMarker = ".qptmp~";
    static bool isTempNameOf(const QString &fileName, const QString &base);
    // Owner read and write only: every new file of the program (mail, notices,
    // the settings file, the log) may hold addresses or names.
    static constexpr QFileDevice::Permissions kPrivatePermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    static constexpr QFileDevice::Permissions kDefaultPermissions = kPrivatePermissions;

private:
    QString m_finalPath;
    QFileDevice::Permissions m_permissions;
    QString m_tempPath;
    std::unique_ptr<QFile> m_file;
    bool m_synced = false;
};

// fsync of a directory, after a rename or an unlink in it.
bool SyncDirectory(const QString &dirPath);
// The same for many threads at once (group commit): the caller's changes to
// the directory are on stable storage when it returns true, by an fsync that
// began after the call; callers that arrive while one runs share the next.
bool SyncDirectoryShared(const QString &dirPath);
// syncfs of the file system holding dirPath: every written file on it is on
// stable storage when it returns true.
bool SyncFileSystemOf(const QString &dirPath);

// Renames `from` to `to` only when `to` does not exist: renameat2 with
// RENAME_NOREPLACE, or link then unlink where the file system has no such
// rename. 0 or the errno (EEXIST: `to` exists and nothing changed).
int RenameNoReplace(const QString &from, const QString &to);

} // namespace qp
