// One SMTP connection on its own thread: blocking line reading with the
// 16384-character limit, the session, and the replies.
#include "smtpd/SmtpConnection.h"
#include "smtpd/LineSplitter.h"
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

// The socket's bytes through the line splitter, blocking until a line is whole.
class SocketLineReader {
public:
    enum class Result { Line, Closed, TooLong };

    explicit SocketLineReader(QTcpSocket &socket) : m_socket(socket) {}

    Result next(QByteArray *line, bool *crlf)
    {
        for (;;) {
            switch (m_splitter.next(line, crlf)) {
            case LineSplitter::Result::Line:
                return Result::Line;
            case LineSplitter::Result::TooLong:
                return Result::TooLong;
            case LineSplitter::Result::NeedMore:
                break;
            }
            if (!fill())
                return Result::Closed;
        }
    }

private:
    bool fill()
    {
        if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(-1))
            return false;
        const QByteArray more = m_socket.readAll();
        if (more.isEmpty())
            return m_socket.state() == QAbstractSocket::ConnectedState;
        m_splitter.append(more);
        return true;
    }

    QTcpSocket &m_socket;
    LineSplitter m_splitter{kMaxLineLength};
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
    bool crlf = true;
    for (;;) {
        if (reader.next(&line, &crlf) != SocketLineReader::Result::Line) {
            session.abort();
            return;
        }
        const SmtpSession::Output output = session.handleLine(line, crlf);
        if (!output.replies.isEmpty() && !Send(socket, output.replies)) {
            session.abort();
            return;
        }
        if (output.close)
            return;
    }
}

} // namespace qp
