// One SMTP connection on its own thread: blocking line reading with the
// 16384-character limit, the session, and the replies.
#include "smtpd/SmtpConnection.h"
#include "smtpd/MessageCapture.h"
#include "smtpd/ReceptionHandlers.h"
#include "smtpd/SmtpSession.h"
#include <QHostAddress>

namespace qp {

namespace {

QString DottedQuad(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

// Lines end at LF; one CR right before it is dropped, any other CR stays.
class SocketLineReader {
public:
    enum class Result { Line, Closed, TooLong };

    explicit SocketLineReader(QTcpSocket &socket) : m_socket(socket) {}

    Result next(QByteArray *line)
    {
        for (;;) {
            const qsizetype lf = m_buffer.indexOf('\n', m_scan);
            if (lf >= 0) {
                qsizetype length = lf - m_pos;
                if (length > 0 && m_buffer[lf - 1] == '\r')
                    --length;
                if (length > kMaxLineLength)
                    return Result::TooLong;
                *line = m_buffer.sliced(m_pos, length);
                m_pos = m_scan = lf + 1;
                return Result::Line;
            }
            // Not even a CR before a future LF could bring the line back under the limit.
            if (m_buffer.size() - m_pos > kMaxLineLength + 1)
                return Result::TooLong;
            if (!fill())
                return Result::Closed;
        }
    }

private:
    bool fill()
    {
        if (m_pos > 0) {
            m_buffer.remove(0, m_pos);
            m_pos = 0;
        }
        m_scan = m_buffer.size();
        if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(-1))
            return false;
        const QByteArray more = m_socket.readAll();
        if (more.isEmpty())
            return m_socket.state() == QAbstractSocket::ConnectedState;
        m_buffer += more;
        return true;
    }

    QTcpSocket &m_socket;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qsizetype m_scan = 0;
};

bool Send(QTcpSocket &socket, const QByteArray &bytes)
{
    if (socket.write(bytes) != bytes.size())
        return false;
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(-1))
            return false;
    return true;
}

} // namespace

void ServeSmtpConnection(QTcpSocket &socket, const QByteArray &greetingLine)
{
    // Qt's own read buffer is unbounded by default: a fast client would be read
    // ahead into memory faster than the message is written to disk.
    socket.setReadBufferSize(256 * 1024);
    ReceptionHandlers handlers;
    SmtpSession session(handlers, OpenMessageCapture, DottedQuad(socket.peerAddress()),
                        DottedQuad(socket.localAddress()));
    if (!Send(socket, greetingLine))
        return;
    SocketLineReader reader(socket);
    QByteArray line;
    for (;;) {
        if (reader.next(&line) != SocketLineReader::Result::Line) {
            session.abort();
            return;
        }
        SmtpSession::Output output = session.handleLine(line);
        // A message that could not be spooled is refused, not left unanswered.
        if (handlers.takeSpoolFailure() && output.replies.isEmpty())
            output.replies = ReceptionHandlers::kSpoolFailureReply;
        if (!output.replies.isEmpty() && !Send(socket, output.replies)) {
            session.abort();
            return;
        }
        if (output.close)
            return;
    }
}

} // namespace qp
