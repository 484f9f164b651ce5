// POSIX TCP transport for the SMTP client. Worker thread of one sender job.
#include "delivery/SocketTransport.h"
#include "core/SocketErrors.h"
#include "delivery/SmtpFailure.h"
#include <QDeadlineTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qp {
namespace {

constexpr int kConnectCheckMs = 125;

// The IPv4 address of host: a dotted quad as it stands, a name through the
// system resolver (which has no time limit of ours).
in_addr ResolveHost(const QString &host)
{
    const QByteArray name = host.toLatin1();
    in_addr address{};
    if (::inet_pton(AF_INET, name.constData(), &address) == 1)
        return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    if (rc != 0 || !found)
        throw SmtpFailure(SocketErrorText(WinsockCodeForResolverError(rc)));
    address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

int PollFor(int fd, short events, int timeoutMs, short *revents)
{
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    *revents = p.revents;
    return rc;
}

} // namespace

SocketTransport::~SocketTransport() { close(); }

void SocketTransport::failWithErrno(int error)
{
    const int code = WinsockCodeForErrno(error);
    throw SmtpFailure(SocketErrorText(code));
}

void SocketTransport::failClosed()
{
    m_peerClosed = true;
    throw SmtpFailure(QString::fromLatin1(kClosedGracefully));
}

void SocketTransport::connectTo(const QString &host, quint16 port, int limitMs)
{
    close();
    m_peerClosed = false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = ResolveHost(host);

    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        failWithErrno(errno);
    if (limitMs <= 0) {
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
            const int error = errno;
            close();
            failWithErrno(error);
        }
    } else {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
            if (errno != EINPROGRESS) {
                const int error = errno;
                close();
                failWithErrno(error);
            }
            // The attempt runs on; its end is checked every 125 ms until the limit.
            QDeadlineTimer limit(limitMs);
            for (;;) {
                short revents = 0;
                const int wait = int(std::min<qint64>(kConnectCheckMs, std::max<qint64>(0, limit.remainingTime())));
                if (PollFor(m_fd, POLLOUT, wait, &revents) > 0)
                    break;
                if (limit.hasExpired()) {
                    close();
                    throw SmtpFailure(QString::fromLatin1(kConnectTimedOut));
                }
            }
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                close();
                failWithErrno(error);
            }
        }
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SocketTransport::isOpen() const { return m_fd >= 0 && !m_peerClosed; }

// The peer's orderly close, seen without waiting: the socket is readable and
// holds no byte (unread replies are left for the next read).
bool SocketTransport::peerHasClosed()
{
    short revents = 0;
    if (PollFor(m_fd, POLLIN, 0, &revents) <= 0 || !(revents & (POLLIN | POLLHUP)))
        return false;
    char byte;
    const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK);
    return n == 0;
}

qint64 SocketTransport::writeSome(const char *data, qint64 size, int timeoutMs)
{
    if (m_fd < 0)
        throw SmtpFailure(QString::fromLatin1(kNotConnected));
    if (m_peerClosed || peerHasClosed())
        failClosed();
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const ssize_t n = ::send(m_fd, data, size_t(size), MSG_NOSIGNAL);
        if (n > 0)
            return n;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            failWithErrno(errno);
        short revents = 0;
        const int rc = PollFor(m_fd, POLLOUT, int(std::max<qint64>(0, deadline.remainingTime())), &revents);
        if (rc == 0)
            throw SmtpFailure(QString::fromLatin1(kWriteTimedOut));
        if (rc < 0)
            failWithErrno(errno);
    }
}

QByteArray SocketTransport::readSome(int timeoutMs)
{
    if (m_fd < 0)
        throw SmtpFailure(QString::fromLatin1(kNotConnected));
    if (m_peerClosed)
        failClosed();
    QDeadlineTimer deadline(timeoutMs);
    QByteArray buffer(16384, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer.data(), size_t(buffer.size()), 0);
        if (n > 0) {
            buffer.truncate(n);
            return buffer;
        }
        if (n == 0)
            failClosed();
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            failWithErrno(errno);
        short revents = 0;
        const int rc = PollFor(m_fd, POLLIN, int(std::max<qint64>(0, deadline.remainingTime())), &revents);
        if (rc == 0)
            throw SmtpFailure(QString::fromLatin1(kReadTimedOut));
        if (rc < 0)
            failWithErrno(errno);
    }
}

void SocketTransport::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace qp
