// The resolver's UDP transport. The socket is connected to the server asked, so
// datagrams from any other address or port never reach the reader; the query ID
// comes from the system's cryptographic generator. One thread per resolver.
#include "dns/DnsResolver.h"
#include "core/SocketErrors.h"

#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace qp {

namespace {

constexpr int kReplyBufferSize = 8192;

// Socket failures carry the Windows socket numbers that the failure texts of the
// program use everywhere; a name-lookup failure has a number outside 10004-10066
// and no description. Failures without a number keep the socket layer's own text.
QString socketErrorText(const QAbstractSocket &socket)
{
    const int code = WinsockCodeForSocketError(socket.error());
    return code != 0 ? SocketErrorText(code) : socket.errorString();
}

int Remaining(const QDeadlineTimer &deadline)
{
    return int(std::max<qint64>(0, deadline.remainingTime()));
}

// A TCP wait that failed: out of time, or the socket's own failure.
[[noreturn]] void throwTcpFailure(const QTcpSocket &socket, const QDeadlineTimer &deadline)
{
    if (deadline.hasExpired() || socket.error() == QAbstractSocket::SocketTimeoutError)
        throw DnsError(QStringLiteral("TimedOut"));
    throw DnsError(socketErrorText(socket));
}

// Exactly size bytes (at most 65535: the length prefix is 16 bits) before the deadline.
QByteArray readExactly(QTcpSocket &socket, int size, const QDeadlineTimer &deadline)
{
    QByteArray bytes;
    while (bytes.size() < size) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(Remaining(deadline)))
            throwTcpFailure(socket, deadline);
        bytes += socket.read(size - bytes.size());
    }
    return bytes;
}

// The same numbering for the errors read from the descriptor itself.
QString errnoText(int error)
{
    if (HasWinsockCode(error))
        return SocketErrorText(WinsockCodeForErrno(error));
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

DnsResolver::DnsResolver(quint16 port) : m_port(port)
{
    // 0 to 65534, drawn once: every query of this resolver carries the same ID.
    m_header.id = std::uint16_t(QRandomGenerator::system()->bounded(65535u));
}

DnsResolver::~DnsResolver() = default;

void DnsResolver::LookUp(const QString &name)
{
    m_query = BuildQuery(m_header, m_queryRecords, m_allowRecursiveQueries, name, m_authenticData);
    if (!m_socket)
        openSocket();
    if (m_socket->write(m_query) != m_query.size())
        throw DnsError(socketErrorText(*m_socket));
    QByteArray reply = receiveReply();
    // RFC 1035 section 4.2.2, RFC 7766: a reply cut to fit the datagram is asked
    // again over TCP of the same server; nothing of the cut one is used.
    if (IsTruncatedReply(reply, m_header)) {
        reply = askOverTcp();
        if (IsTruncatedReply(reply, m_header))
            throw DnsError(QStringLiteral("Truncated Reply over TCP"));
    }
    ReadReply(reply, m_header, int(m_query.size()), m_result);
}

void DnsResolver::openSocket()
{
    auto socket = std::make_unique<QUdpSocket>();
    socket->connectToHost(m_host, m_port);
    if (socket->state() != QAbstractSocket::ConnectedState &&
        !socket->waitForConnected(std::max(m_receiveTimeout, 1000))) {
        if (socket->error() == QAbstractSocket::UnknownSocketError)
            throw DnsError(QStringLiteral("TimedOut"));
        throw DnsError(socketErrorText(*socket));
    }
    m_socket = std::move(socket);
}

// The same query, unchanged, with its two-byte length in front (RFC 1035
// section 4.2.2); the reply is read by its own length prefix. The receive
// timeout bounds the whole exchange.
QByteArray DnsResolver::askOverTcp()
{
    const QDeadlineTimer deadline(std::max(m_receiveTimeout, 0));
    QTcpSocket socket;
    socket.connectToHost(m_host, m_port);
    if (!socket.waitForConnected(Remaining(deadline)))
        throwTcpFailure(socket, deadline);
    QByteArray framed;
    framed.append(char(m_query.size() >> 8));
    framed.append(char(m_query.size() & 0xFF));
    framed.append(m_query);
    socket.write(framed);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(Remaining(deadline)))
            throwTcpFailure(socket, deadline);
    const QByteArray prefix = readExactly(socket, 2, deadline);
    const int length = (std::uint8_t(prefix[0]) << 8) | std::uint8_t(prefix[1]);
    return readExactly(socket, length, deadline);
}

// One datagram of at most 8192 bytes, or an empty reply when none came in time.
// Qt swallows the ICMP errors of a connected UDP socket, so the descriptor is
// read directly: a closed port on the server is reported at once as "refused".
QByteArray DnsResolver::receiveReply()
{
    const int fd = int(m_socket->socketDescriptor());
    QDeadlineTimer deadline(std::max(m_receiveTimeout, 0));
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, int(deadline.remainingTime()));
        if (ready < 0 && errno != EINTR)
            throw DnsError(errnoText(errno));
        if (ready == 0 || deadline.hasExpired())
            return {};
        if (ready < 0)
            continue;
        QByteArray reply(kReplyBufferSize, Qt::Uninitialized);
        const ssize_t size = ::recv(fd, reply.data(), std::size_t(reply.size()), MSG_DONTWAIT);
        if (size >= 0) {
            reply.truncate(size);
            return reply;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw DnsError(errnoText(errno));
    }
}

} // namespace qp
