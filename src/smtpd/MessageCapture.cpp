// The DATA capture: memory first, a temporary file past the limit. Connection thread.
#include "smtpd/MessageCapture.h"
#include <QDir>
#include <cstring>

namespace qp {

MessageCapture::MessageCapture(qint64 inMemoryLimit) : m_limit(inMemoryLimit) {}

MessageCapture::~MessageCapture() = default; // the temporary file is removed with m_file

qint64 MessageCapture::size() const
{
    return m_file ? m_file->size() : m_memory.size();
}

bool MessageCapture::seek(qint64 position)
{
    // The backing store must accept the position first (the file's own seek, or at most the memory
    // size); only then does QIODevice::seek move pos().
    if (position < 0 || (m_file ? !m_file->seek(position) : position > m_memory.size()))
        return false;
    return QIODevice::seek(position);
}

QString MessageCapture::temporaryFileName() const
{
    return m_file ? m_file->fileName() : QString();
}

qint64 MessageCapture::readData(char *data, qint64 maxSize)
{
    if (m_file)
        return m_file->read(data, maxSize);
    // Clamped at zero so that a read at the end copies nothing and returns 0.
    const qint64 available = qMax<qint64>(0, m_memory.size() - pos());
    const qint64 count = qMin(maxSize, available);
    std::memcpy(data, m_memory.constData() + pos(), size_t(count));
    return count;
}

qint64 MessageCapture::writeData(const char *data, qint64 size)
{
    // With the default 64 KiB limit, a 1000-byte write at pos() 65000 would end at 66000, so the
    // capture moves to a file first; if that fails, -1 is returned and the memory copy stays in
    // use.
    if (!m_file && pos() + size > m_limit && !moveToFile())
        return -1;
    if (m_file)
        return m_file->write(data, size);
    const qint64 end = pos() + size;
    if (end > m_memory.size())
        m_memory.resize(end);
    std::memcpy(m_memory.data() + pos(), data, size_t(size));
    return size;
}

bool MessageCapture::moveToFile()
{
    auto file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/quickPost-data.XXXXXX"));
    // The file is seeked to pos() so the pending write lands where it would have in memory; m_file
    // is set only after every step succeeds.
    if (!file->open() || file->write(m_memory) != m_memory.size() || !file->seek(pos()))
        return false;
    m_file = std::move(file);
    m_memory = QByteArray();
    return true;
}

std::unique_ptr<QIODevice> OpenMessageCapture()
{
    auto capture = std::make_unique<MessageCapture>();
    if (!capture->open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return nullptr;
    return capture;
}

} // namespace qp
