// Reading message lines in blocks.
#include "delivery/OutgoingMessage.h"
#include "delivery/SmtpFailure.h"

namespace qp {

// Drops the bytes already handed out, then appends at most one block of the range to m_buffer.
// Returns false once the range is used up or has failed; with throwOnFailure set, a failed read
// throws SmtpFailure instead.
bool LineReader::fill()
{
    if (m_remaining <= 0 || m_failed)
        return false;
    // Drop what has been read; what is left is at most one line being built.
    if (m_head > 0) {
        m_buffer.remove(0, m_head);
        m_head = 0;
    }
    // With 100000 bytes left, the first fill reads 65536 and the second 34464.
    const qsizetype want = qsizetype(std::min<qint64>(kBlock, m_remaining));
    const qsizetype old = m_buffer.size();
    m_buffer.resize(old + want);
    const qint64 got = m_device->read(m_buffer.data() + old, want);
    // A read of zero bytes means the device ended before the range did.
    if (got <= 0) {
        m_buffer.resize(old);
        m_failed = true;
        m_errorText = got < 0 ? m_device->errorString() : QStringLiteral("Unexpected end of file.");
        if (m_throwOnFailure)
            throw SmtpFailure(m_errorText);
        return false;
    }
    m_buffer.resize(old + qsizetype(got));
    m_remaining -= got;
    return true;
}

// Memory mode cuts lines out of m_bytes directly. Device mode scans m_buffer and fills it when no
// line end is found yet.
bool LineReader::next(QByteArrayView &line)
{
    if (!m_device) {
        if (m_head >= m_end)
            return false;
        qsizetype end = m_head;
        while (end < m_end && m_bytes[end] != '\r' && m_bytes[end] != '\n')
            ++end;
        line = m_bytes.sliced(m_head, end - m_head);
        qsizetype next = end;
        if (next < m_end)
            next += (m_bytes[next] == '\r' && next + 1 < m_end && m_bytes[next + 1] == '\n') ? 2 : 1;
        m_pos += next - m_head;
        m_head = next;
        return true;
    }

    qsizetype scan = m_head;
    for (;;) {
        const char *data = m_buffer.constData();
        const qsizetype size = m_buffer.size();
        qsizetype end = scan;
        while (end < size && data[end] != '\r' && data[end] != '\n')
            ++end;
        const bool more = m_remaining > 0 && !m_failed;
        // A CR as the last buffered byte, with more still to read, may be the first half of CR LF.
        // The loop waits for the next block so the LF is not taken as an empty line.
        if (end < size && !(data[end] == '\r' && end + 1 == size && more)) {
            const qsizetype ending = (data[end] == '\r' && end + 1 < size && data[end + 1] == '\n') ? 2 : 1;
            line = QByteArrayView(data + m_head, end - m_head);
            m_pos += end + ending - m_head;
            m_head = end + ending;
            return true;
        }
        if (end - m_head >= kMaxLine) {
            line = QByteArrayView(data + m_head, kMaxLine);
            m_pos += kMaxLine;
            m_head += kMaxLine;
            return true;
        }
        if (!more) {
            if (m_head >= size)
                return false;
            line = QByteArrayView(data + m_head, size - m_head);
            m_pos += line.size();
            m_head = size;
            return true;
        }
        // fill() shifts the buffer so that m_head becomes 0. Keeping the scanned length restarts
        // the scan after bytes already checked.
        const qsizetype scanned = end - m_head;
        // A failed fill makes `more` false on the next pass, so the partial line is returned as
        // the last one.
        fill();  // a failure ends the range at what was read
        scan = m_head + scanned;
    }
}

LineReader OutgoingMessage::bodyLines() const
{
    if (!bodyDevice)
        return LineReader(QByteArrayView(bodySource).sliced(bodyBegin, bodyEnd - bodyBegin));
    LineReader reader(bodyDevice, bodyEnd - bodyBegin);
    reader.setThrowOnFailure(true);
    if (!bodyDevice->seek(bodyBegin))
        throw SmtpFailure(bodyDevice->errorString());
    return reader;
}

qint64 OutgoingMessage::transmissionSize() const
{
    // Header lines of 10 and 20 bytes with a 100-byte body give 2 + 12 + 22 + 100 = 136.
    qint64 size = 2;  // the empty line after the header
    for (const QByteArray &line : headerLines)
        size += line.size() + 2;
    // Stored lines end with CR LF, as they are sent.
    return size + (bodyEnd - bodyBegin);
}

} // namespace qp
