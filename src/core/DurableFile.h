// Files that must be whole on stable storage before the program says so:
// written under a temporary name in the target's directory, flushed, fsync'ed,
// renamed into place, and the directory fsync'ed. A crash leaves either no
// file or the whole one (plus, at worst, a temporary "*.tmp~" file that nothing reads).
#pragma once
#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>

namespace qp {

class DurableFile {
public:
    explicit DurableFile(QString finalPath);
    ~DurableFile();  // discards the temporary file when commit() was not reached
    DurableFile(const DurableFile &) = delete;
    DurableFile &operator=(const DurableFile &) = delete;

    // Temporary name: finalPath + ".tmp~" + random suffix, same directory.
    bool open(QString *error = nullptr);
    bool write(const QByteArray &bytes, QString *error = nullptr);
    // Flush, fsync, rename over finalPath, fsync the directory.
    bool commit(QString *error = nullptr);
    void discard();
    // The open temporary file's descriptor (-1 when not open), e.g. for fchmod.
    int handle() const { return m_file ? m_file->handle() : -1; }

    static bool writeWhole(const QString &finalPath, const QByteArray &bytes, QString *error = nullptr);
    // The suffix marker of temporary names, for recovery to recognise them.
    static constexpr const char *kTempMarker = ".tmp~";

private:
    QString m_finalPath;
    QString m_tempPath;
    std::unique_ptr<QFile> m_file;
};

// fsync of a directory, after a rename or an unlink in it.
bool SyncDirectory(const QString &dirPath);

} // namespace qp
