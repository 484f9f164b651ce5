// POSIX TCP transport for the SMTP client. Worker thread of one sender job.
#include "delivery/SocketTransport.h"
#include "core/SocketErrors.h"
#include "core/TextHelpers.h"
#include "delivery/SmtpFailure.h"
#include "i18n/Translate.h"
#include <QDeadlineTimer>
#include <QHostAddress>
#include <algorithm>
#include <cstring>
#include <vector>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qp {
namespace {

// The longest single poll in race, so a connect limit is checked at least this often even while no
// socket changes state; a 1000 ms limit on one silent address takes about 8 polls.
constexpr int kConnectCheckMs = 125;

// One connection attempt in flight.
struct Attempt {
    int fd = -1;
    // Kept so log lines can name the address that failed or lost the race.
    QHostAddress address;
};

// Used before every return or throw that ends a race, so no pending socket outlives it; clearing
// the list keeps a second call harmless.
void CloseAll(std::vector<Attempt> &attempts)
{
    for (const Attempt &a : attempts)
        ::close(a.fd);
    attempts.clear();
}

// address:port as the socket calls take it.
socklen_t ToSockaddr(const QHostAddress &address, quint16 port, sockaddr_storage &storage)
{
    // Zeroing leaves the fields not set below, such as the IPv6 flow and scope, at zero.
    storage = {};
    // Any address that is not IPv6 is written as IPv4.
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        return sizeof(sockaddr_in6);
    }
    auto *in = reinterpret_cast<sockaddr_in *>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    // toIPv4Address gives host byte order, and the socket call wants network order.
    in->sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof(sockaddr_in);
}

// The address as the log shows it, IPv6 in brackets.
QString AddressText(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']'
                                                                : address.toString();
}

// Retries when a signal interrupts. Returns poll's own result (0 on time-out, negative on error
// with errno set) and stores the events seen.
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

SocketTransport::SocketTransport(ConnectHooks hooks) : m_hooks(std::move(hooks)) {}

// Going through close() means a TLS connection still open gets its shutdown before the socket is
// closed.
SocketTransport::~SocketTransport() { close(); }

void SocketTransport::failWithErrno(int error)
{
    // The errno becomes its Windows Sockets number and then the "Socket Error #" text, so a reset
    // reads 10054.
    const int code = WinsockCodeForErrno(error);
    throw SmtpFailure(SocketErrorText(code));
}

void SocketTransport::failClosed()
{
    // Set before throwing so isOpen() turns false, later reads and writes fail at once and close()
    // skips the TLS shutdown.
    m_peerClosed = true;
    throw SmtpFailure(QString::fromLatin1(kClosedGracefully));
}

void SocketTransport::connectTo(const QString &host, quint16 port, int limitMs)
{
    // Drops any earlier socket and TLS layer. close() leaves m_peerClosed alone, so it is reset
    // here.
    close();
    m_peerClosed = false;
    // A resolve hook replaces the system resolver.
    const QList<QHostAddress> addresses = m_hooks.resolve ? m_hooks.resolve(host) : SystemHostAddresses(host);
    if (addresses.isEmpty())
        throw SmtpFailure(Format(texts::Log170, {EscapeForLog(host)}));
    // Every address is checked before the first one is tried.
    if (m_hooks.check)
        m_hooks.check(host, addresses, port);
    // race either returns a connected socket or throws; after a throw m_fd is still -1 from the
    // close() above.
    m_fd = race(addresses, port, limitMs);
    // TCP_NODELAY sends each short SMTP command at once rather than holding it back; its result is
    // not checked.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// RFC 8305 section 5: the addresses in order, each started 250 ms after the one
// before, or at once when every earlier one has failed; the first to complete
// wins and the others are closed. limitMs > 0 bounds the whole race, checked
// every 125 ms ("Connect timed out."); 0 leaves it to the system. When every
// address fails, the last failure is the one reported. The socket that wins
// stays non-blocking.
int SocketTransport::race(const QList<QHostAddress> &addresses, quint16 port, int limitMs)
{
    // A limit of 0 or less means no deadline of our own.
    const QDeadlineTimer limit = limitMs > 0 ? QDeadlineTimer(limitMs) : QDeadlineTimer(QDeadlineTimer::Forever);
    const bool several = addresses.size() > 1;
    std::vector<Attempt> running;
    // Index of the next address to start.
    qsizetype next = 0;
    QDeadlineTimer nextStart(0);
    QString lastFailure;
    // With one address the job's own line says it; with several, each is named.
    const auto failed = [&](const QHostAddress &address, int error) {
        lastFailure = SocketErrorText(WinsockCodeForErrno(error));
        if (several && m_hooks.log)
            m_hooks.log(Format(texts::Log171, {AddressText(address), QString(lastFailure).simplified()}));
    };
    for (;;) {
        // Starts the next address when nothing is pending or the delay has passed. With A, B and C
        // all silent, they start at 0, 250 and 500 ms.
        if (next < addresses.size() && (running.empty() || nextStart.hasExpired())) {
            const QHostAddress address = addresses[next++];
            nextStart = QDeadlineTimer(kAttemptDelayMs);
            sockaddr_storage peer;
            const socklen_t length = ToSockaddr(address, port, peer);
            // Failing to create a socket ends the whole race, not just this address.
            const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                const int error = errno;
                CloseAll(running);
                failWithErrno(error);
            }
            // A connect that completes at once, as on loopback, wins immediately.
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), length) == 0) {
                CloseAll(running);
                return fd;
            }
            // A pending connect joins the race. Any other errno fails this address; the next one
            // starts at once only if nothing else is pending.
            if (errno == EINPROGRESS) {
                running.push_back({fd, address});
            } else {
                failed(address, errno);
                ::close(fd);
            }
            continue;
        }
        // Nothing pending and no address left: every address has failed, and the last failure's
        // text is thrown.
        if (running.empty())
            throw SmtpFailure(lastFailure);
        if (limit.hasExpired()) {
            CloseAll(running);
            throw SmtpFailure(QString::fromLatin1(kConnectTimedOut));
        }
        // Sleeps no longer than the check interval, the time left on the limit, or the time until
        // the next start. With 40 ms of limit left, it waits 40 ms.
        qint64 wait = kConnectCheckMs;
        if (!limit.isForever())
            wait = std::min(wait, std::max<qint64>(0, limit.remainingTime()));
        if (next < addresses.size())
            wait = std::min(wait, std::max<qint64>(0, nextStart.remainingTime()));
        std::vector<pollfd> polls;
        for (const Attempt &a : running)
            polls.push_back({a.fd, POLLOUT, 0});
        int rc;
        do {
            rc = ::poll(polls.data(), nfds_t(polls.size()), int(wait));
        } while (rc < 0 && errno == EINTR);
        // Nothing became ready, or poll failed: the loop re-checks the limit and the start delay.
        if (rc <= 0)
            continue;
        // Walking from the end lets running[i] be erased without shifting the entries still to be
        // read.
        for (size_t i = polls.size(); i-- > 0;) {
            if (!polls[i].revents)
                continue;
            int error = 0;
            socklen_t errorLength = sizeof error;
            ::getsockopt(running[i].fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
            const Attempt attempt = running[i];
            running.erase(running.begin() + std::ptrdiff_t(i));
            if (error == 0) {
                // Those still waiting lost the race: each is named once.
                if (m_hooks.log)
                    for (const Attempt &slow : running)
                        m_hooks.log(Format(texts::Log172, {AddressText(slow.address), AddressText(attempt.address)}));
                // The winner's rivals are closed, and the winning socket stays non-blocking.
                CloseAll(running);
                return attempt.fd;
            }
            ::close(attempt.fd);
            failed(attempt.address, error);
            // A failure starts the next address at once.
            nextStart = QDeadlineTimer(0);
        }
    }
}

TlsSession SocketTransport::startTls(const QString &verifyHost, const QString &serverName, int timeoutMs)
{
    // Needs connectTo() first. From here on, writeSome and readSome go through the TLS layer on
    // the same socket.
    if (m_fd < 0)
        throw SmtpFailure(QString::fromLatin1(kNotConnected));
    m_tls = std::make_unique<TlsLayer>(m_fd);
    return m_tls->handshake(verifyHost, serverName, timeoutMs);
}

TlsSession SocketTransport::startDaneTls(const QString &host, const QList<TlsaRecord> &tlsa, int timeoutMs)
{
    if (m_fd < 0)
        throw SmtpFailure(QString::fromLatin1(kNotConnected));
    m_tls = std::make_unique<TlsLayer>(m_fd);
    return m_tls->handshake(QString(), host, timeoutMs, &tlsa);
}

bool SocketTransport::isOpen() const { return m_fd >= 0 && !m_peerClosed; }

// The peer's orderly close, seen without waiting: the socket is readable and
// holds no byte (unread replies are left for the next read).
bool SocketTransport::peerHasClosed()
{
    short revents = 0;
    // A zero time-out: only looks, never waits.
    if (PollFor(m_fd, POLLIN, 0, &revents) <= 0 || !(revents & (POLLIN | POLLHUP)))
        return false;
    char byte;
    // MSG_PEEK leaves any waiting reply for readSome. Only 0 means an orderly close; an error
    // counts as still open.
    const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK);
    return n == 0;
}

qint64 SocketTransport::writeSome(const char *data, qint64 size, int timeoutMs)
{
    if (m_fd < 0)
        throw SmtpFailure(QString::fromLatin1(kNotConnected));
    // A server that has already hung up gets the graceful-close text rather than a send error.
    if (m_peerClosed || peerHasClosed())
        failClosed();
    if (m_tls)
        return m_tls->write(data, size, timeoutMs);
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        const ssize_t n = ::send(m_fd, data, size_t(size), MSG_NOSIGNAL);
        if (n > 0)
            return n;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            failWithErrno(errno);
        short revents = 0;
        // The deadline covers every retry of this call, so timeoutMs bounds the whole write.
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
            // Recording the close makes close() skip the TLS shutdown on a dead connection.
            if (failure.text() == QLatin1String(kClosedGracefully))
                m_peerClosed = true;
            throw;
        }
    }
    QDeadlineTimer deadline(timeoutMs);
    // Returns at most 16384 bytes per call.
    QByteArray buffer(16384, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer.data(), size_t(buffer.size()), 0);
        if (n > 0) {
            buffer.truncate(n);
            return buffer;
        }
        // recv() returning 0 is the peer's orderly close.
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
        // The TLS shutdown is sent only while the peer has not been seen to close.
        if (m_fd >= 0 && !m_peerClosed)
            m_tls->shutdown();
        m_tls.reset();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        // Setting -1 makes a second close() do nothing.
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
