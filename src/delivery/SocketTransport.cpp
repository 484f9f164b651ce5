// POSIX TCP transport for the SMTP client. Worker thread of one sender job.
#include "delivery/SocketTransport.h"
#include "core/SocketErrors.h"
#include "delivery/SmtpFailure.h"
#include <QDeadlineTimer>
#include <QHostAddress>
#include <algorithm>
#include <cstring>
#include <vector>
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

// The addresses of host, IPv6 and IPv4, in the order of the system's address
// selection (RFC 6724 through getaddrinfo): a literal as it stands, a name
// through the system resolver (which has no time limit of ours).
std::vector<sockaddr_storage> ResolveHost(const QString &host, quint16 port, std::vector<socklen_t> &lengths)
{
    QByteArray name = host.toLatin1();
    if (name.startsWith('[') && name.endsWith(']'))
        name = name.mid(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it would hide ::1 on a machine whose only IPv6 address
    // is loopback; the sort already puts unusable destinations last (rule 1).
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(name.constData(), QByteArray::number(port).constData(), &hints, &found);
    if (rc != 0 || !found)
        throw SmtpFailure(SocketErrorText(WinsockCodeForResolverError(rc)));
    std::vector<sockaddr_storage> addresses;
    for (addrinfo *a = found; a && addresses.size() < 16; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage storage{};
        std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
        addresses.push_back(storage);
        lengths.push_back(a->ai_addrlen);
    }
    ::freeaddrinfo(found);
    if (addresses.empty())
        throw SmtpFailure(SocketErrorText(WinsockCodeForResolverError(EAI_NONAME)));
    return addresses;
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
    std::vector<socklen_t> lengths;
    const std::vector<sockaddr_storage> addresses = ResolveHost(host, port, lengths);
    // The next address after a failed connection; the last failure is the one reported.
    for (size_t i = 0;; ++i) {
        try {
            connectToAddress(reinterpret_cast<const sockaddr *>(&addresses[i]), lengths[i], limitMs);
            return;
        } catch (const SmtpFailure &) {
            if (i + 1 >= addresses.size())
                throw;
        }
    }
}

void SocketTransport::connectToAddress(const sockaddr *peer, unsigned length, int limitMs)
{
    close();
    m_fd = ::socket(peer->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        failWithErrno(errno);
    if (limitMs <= 0) {
        if (::connect(m_fd, peer, length) != 0) {
            const int error = errno;
            close();
            failWithErrno(error);
        }
    } else {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        if (::connect(m_fd, peer, length) != 0) {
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
            socklen_t errorLength = sizeof error;
            ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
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

TlsSession SocketTransport::startTls(const QString &verifyHost, const QString &serverName, int timeoutMs)
{
    if (m_fd < 0)
        throw SmtpFailure(QString::fromLatin1(kNotConnected));
    m_tls = std::make_unique<TlsLayer>(m_fd);
    return m_tls->handshake(verifyHost, serverName, timeoutMs);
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
    if (m_tls)
        return m_tls->write(data, size, timeoutMs);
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
    if (m_tls) {
        try {
            return m_tls->read(timeoutMs);
        } catch (const SmtpFailure &failure) {
            if (failure.text() == QLatin1String(kClosedGracefully))
                m_peerClosed = true;
            throw;
        }
    }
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
    if (m_tls) {
        if (m_fd >= 0 && !m_peerClosed)
            m_tls->shutdown();
        m_tls.reset();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

QString SocketTransport::localAddress() const
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return {};
    QHostAddress address(reinterpret_cast<const sockaddr *>(&local));
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : address.toString();
}

} // namespace qp
