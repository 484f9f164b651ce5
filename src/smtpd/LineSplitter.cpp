// Line splitting of client input. Connection thread.
#include "smtpd/LineSplitter.h"

namespace qp {

void LineSplitter::append(QByteArrayView bytes)
{
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_scan -= m_pos;
        m_pos = 0;
    }
    m_buffer.append(bytes);
}

LineSplitter::Result LineSplitter::next(QByteArray *line, bool *crlf)
{
    const qsizetype lf = m_buffer.indexOf('\n', m_scan);
    if (lf < 0) {
        m_scan = m_buffer.size();
        // Not even a CR before a future LF could bring the line back under the limit.
        return pending() > m_limit + 1 ? Result::TooLong : Result::NeedMore;
    }
    qsizetype length = lf - m_pos;
    *crlf = length > 0 && m_buffer[lf - 1] == '\r';
    if (*crlf)
        --length;
    if (length > m_limit)
        return Result::TooLong;
    *line = m_buffer.sliced(m_pos, length);
    m_pos = m_scan = lf + 1;
    return Result::Line;
}

} // namespace qp
