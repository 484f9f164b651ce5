// Durable writes: temporary file, fsync, rename, directory fsync.
#include "core/DurableFile.h"
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qp {

DurableFile::DurableFile(QString finalPath) : m_finalPath(std::move(finalPath)) {}

DurableFile::~DurableFile() { discard(); }

bool DurableFile::open(QString *error)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString suffix = QString::number(QRandomGenerator::system()->generate64(), 36);
        m_tempPath = m_finalPath + QLatin1String(kTempMarker) + suffix;
        m_file = std::make_unique<QFile>(m_tempPath);
        if (m_file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return true;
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
    if (!m_file || m_file->write(bytes) != bytes.size()) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2")
                         .arg(m_tempPath, m_file ? m_file->errorString() : QStringLiteral("not open"));
        return false;
    }
    return true;
}

bool DurableFile::commit(QString *error)
{
    if (!m_file) {
        if (error)
            *error = QStringLiteral("Cannot write %1: not open").arg(m_finalPath);
        return false;
    }
    bool ok = m_file->flush() && ::fsync(m_file->handle()) == 0;
    m_file->close();
    if (ok)
        ok = ::rename(QFile::encodeName(m_tempPath).constData(),
                      QFile::encodeName(m_finalPath).constData()) == 0;
    if (!ok) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(m_finalPath, QString::fromLocal8Bit(strerror(errno)));
        discard();
        return false;
    }
    m_file.reset();
    m_tempPath.clear();
    SyncDirectory(QFileInfo(m_finalPath).absolutePath());
    return true;
}

void DurableFile::discard()
{
    if (m_file) {
        m_file->close();
        QFile::remove(m_tempPath);
        m_file.reset();
    }
    m_tempPath.clear();
}

bool DurableFile::writeWhole(const QString &finalPath, const QByteArray &bytes, QString *error)
{
    DurableFile file(finalPath);
    return file.open(error) && file.write(bytes, error) && file.commit(error);
}

bool SyncDirectory(const QString &dirPath)
{
    const int fd = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace qp
