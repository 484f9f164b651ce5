// One SMTP connection on its own thread: blocking line reading with the
// 16384-character limit, the session, and the replies.
#include "smtpd/SmtpConnection.h"
#include "smtpd/LineSplitter.h"
#include "smtpd/LocalPeer.h"
#include "smtpd/MessageCapture.h"
#include "smtpd/ReceptionHandlers.h"
#include "smtpd/SmtpSession.h"
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qp {

namespace {

// Waits until the socket is readable (or writable); false when it failed.
bool WaitFor(int descriptor, short events)
{
    pollfd fd{descriptor, events, 0};
    for (;;) {
        const int ready = ::poll(&fd, 1, -1);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// The socket's bytes through the line splitter, blocking until a line is whole.
class SocketLineReader {
public:
    enum class Result { Line, Closed, TooLong };

    explicit SocketLineReader(int descriptor) : m_descriptor(descriptor) {}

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
        // Reads stay bounded, so memory follows the disk, not a fast client.
        constexpr qsizetype kChunk = 64 * 1024;
        char chunk[kChunk];
        for (;;) {
            const ssize_t got = ::recv(m_descriptor, chunk, kChunk, 0);
            if (got > 0) {
                m_splitter.append(QByteArrayView(chunk, got));
                return true;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(m_descriptor, POLLIN))
                continue;
            return false;
        }
    }

    int m_descriptor;
    LineSplitter m_splitter{kMaxLineLength};
};

bool Send(int descriptor, const QByteArray &bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t done = ::send(descriptor, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (done > 0)
            sent += done;
        else if (done < 0 && errno == EINTR)
            continue;
        else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(descriptor, POLLOUT))
            continue;
        else
            return false;
    }
    return true;
}

} // namespace

void ServeSmtpConnection(int descriptor, const QByteArray &greetingLine)
{
    ConnectionEnds ends;
    ReadConnectionEnds(descriptor, &ends);
    ReceptionHandlers handlers(IdentifyLocalPeer(ends));
    SmtpSession session(handlers, OpenMessageCapture, ends.peer.toString(), ends.local.toString());
    if (!Send(descriptor, greetingLine))
        return;
    SocketLineReader reader(descriptor);
    QByteArray line;
    bool crlf = true;
    for (;;) {
        if (reader.next(&line, &crlf) != SocketLineReader::Result::Line) {
            session.abort();
            return;
        }
        SmtpSession::Output output = session.handleLine(line, crlf);
        // A message that could not be spooled is refused, not left unanswered.
        if (handlers.takeSpoolFailure() && output.replies.isEmpty())
            output.replies = ReceptionHandlers::kSpoolFailureReply;
        if (!output.replies.isEmpty() && !Send(descriptor, output.replies)) {
            session.abort();
            return;
        }
        if (output.close)
            return;
    }
}

} // namespace qp
