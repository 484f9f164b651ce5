// Splits the bytes a client sends into lines, in whatever pieces they arrive.
// A line ends at LF; the one CR right before it is taken off and reported, any
// other CR stays in the line. Socket-free; one object per connection.
#pragma once
#include <QByteArray>
#include <QByteArrayView>

namespace qp {

class LineSplitter {
public:
    enum class Result { Line, NeedMore, TooLong };

    // limit: the longest line accepted, without its line end.
    explicit LineSplitter(qsizetype limit) : m_limit(limit) {}

    void append(QByteArrayView bytes);
    // The next whole line, without its line end; *crlf tells whether it ended
    // with CR LF (true) or with a bare LF (false). TooLong: a line is over the
    // limit, or no line end could bring the bytes waiting back under it.
    Result next(QByteArray *line, bool *crlf);
    // Bytes received and not yet handed out as lines.
    qsizetype pending() const { return m_buffer.size() - m_pos; }

private:
    qsizetype m_limit;
    QByteArray m_buffer;
    qsizetype m_pos = 0;  // start of the first line not handed out
    qsizetype m_scan = 0; // where the search for the next LF goes on
};

} // namespace qp
