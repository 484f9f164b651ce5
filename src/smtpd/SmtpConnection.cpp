// One SMTP connection on its own thread: blocking line reading with the
// 16384-character limit and the time limits, the session, and the replies.
#include "smtpd/SmtpConnection.h"
#include "smtpd/LineSplitter.h"
#include "smtpd/LocalPeer.h"
#include "smtpd/MessageCapture.h"
#include "smtpd/ReceptionHandlers.h"
#include "smtpd/SmtpSession.h"
#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qp {

namespace {

// The time limit of every following read and write on the (blocking) socket:
// one that runs out fails with EAGAIN.
void SetTimeLimit(int descriptor, int ms)
{
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool TimedOut(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// The socket's bytes through the line splitter, blocking until a line is whole.
class SocketLineReader {
public:
    enum class Result { Line, Closed, TooLong, TimedOut };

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
            if (const Result failed = fill(); failed != Result::Line)
                return failed;
        }
    }

private:
    // Line when bytes came.
    Result fill()
    {
        // Reads stay bounded, so memory follows the disk, not a fast client.
        constexpr qsizetype kChunk = 64 * 1024;
        char chunk[kChunk];
        for (;;) {
            const ssize_t got = ::recv(m_descriptor, chunk, kChunk, 0);
            if (got > 0) {
                m_splitter.append(QByteArrayView(chunk, got));
                return Result::Line;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return got < 0 && TimedOut(errno) ? Result::TimedOut : Result::Closed;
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
        else
            return false;
    }
    return true;
}

} // namespace

void ServeSmtpConnection(int descriptor, const QByteArray &greetingLine, const SessionLimits &limits,
                         SessionActivity *activity)
{
    ConnectionEnds ends;
    ReadConnectionEnds(descriptor, &ends);
    ReceptionHandlers handlers(ends);
    SmtpSession session(handlers, OpenMessageCapture, ends.peer.toString(), ends.local.toString());
    int limitMs = limits.commandMs;
    SetTimeLimit(descriptor, limitMs);
    if (!Send(descriptor, greetingLine))
        return;
    SocketLineReader reader(descriptor);
    QByteArray line;
    bool crlf = true;
    for (;;) {
        const SocketLineReader::Result read = reader.next(&line, &crlf);
        if (read != SocketLineReader::Result::Line) {
            if (read == SocketLineReader::Result::TimedOut)
                Send(descriptor, kIdleCloseReply);
            session.abort();
            return;
        }
        const bool capturing = session.capturing();
        if (!capturing && activity)
            activity->noteCommand();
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
        const int nextMs = session.capturing() ? limits.dataBlockMs
            : capturing                        ? limits.afterMessageMs
                                               : limits.commandMs;
        if (nextMs != limitMs)
            SetTimeLimit(descriptor, limitMs = nextMs);
    }
}

} // namespace qp
