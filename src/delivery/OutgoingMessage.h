// One message as the SMTP client hands it over: envelope, header lines and body
// lines in transmission form (leading dots already doubled). The body is a range
// of the spool file's bytes read line by line, so a large message is never
// copied into a list of lines. Owned by one sender job.
#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace qp {

// Lines of a byte range; a line ends at CR LF, at a lone LF or at a lone CR.
// A last line without its end still counts; an empty range has no line.
class LineReader {
public:
    LineReader(QByteArrayView bytes) : m_bytes(bytes) {}
    bool next(QByteArrayView &line)
    {
        if (m_pos >= m_bytes.size())
            return false;
        qsizetype end = m_pos;
        while (end < m_bytes.size() && m_bytes[end] != '\r' && m_bytes[end] != '\n')
            ++end;
        line = m_bytes.sliced(m_pos, end - m_pos);
        m_pos = end;
        if (m_pos < m_bytes.size()) {
            if (m_bytes[m_pos] == '\r' && m_pos + 1 < m_bytes.size() && m_bytes[m_pos + 1] == '\n')
                m_pos += 2;
            else
                m_pos += 1;
        }
        return true;
    }
    // Offset of the next line's first byte.
    qsizetype position() const { return m_pos; }

private:
    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
};

struct OutgoingMessage {
    QByteArray sender;
    QList<QByteArray> recipients;
    QList<QByteArray> headerLines;
    // The body's bytes (shared with the spool file's buffer) and their line range.
    QByteArray bodySource;
    qsizetype bodyBegin = 0;
    qsizetype bodyEnd = 0;

    LineReader bodyLines() const
    {
        return LineReader(QByteArrayView(bodySource).sliced(bodyBegin, bodyEnd - bodyBegin));
    }
    // Tests and notices: the body from a list of lines.
    void setBodyLines(const QList<QByteArray> &lines)
    {
        bodySource.clear();
        for (const QByteArray &line : lines)
            bodySource += line + "\r\n";
        bodyBegin = 0;
        bodyEnd = bodySource.size();
    }
};

} // namespace qp
