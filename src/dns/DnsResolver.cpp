// The resolver's UDP transport. The socket is connected to the server asked, so
// datagrams from any other address or port never reach the reader; the query ID
// comes from the system's cryptographic generator. One thread per resolver.
#include "dns/DnsResolver.h"

#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QUdpSocket>

namespace qp {

namespace {

constexpr int kReplyBufferSize = 8192;

// Socket failures carry the Windows socket numbers that the failure texts of the
// program use everywhere; a name-lookup failure has a number outside 10004-10066
// and no description.
QString socketErrorText(const QUdpSocket &socket)
{
    int code = 0;
    const char *description = "";
    switch (socket.error()) {
    case QAbstractSocket::ConnectionRefusedError: code = 10061; description = "Connection refused."; break;
    case QAbstractSocket::RemoteHostClosedError: code = 10054; description = "Connection reset by peer."; break;
    case QAbstractSocket::SocketTimeoutError: code = 10060; description = "Connection timed out."; break;
    case QAbstractSocket::NetworkError: code = 10065; description = "No route to host."; break;
    case QAbstractSocket::SocketAccessError: code = 10013; description = "Permission denied."; break;
    case QAbstractSocket::AddressInUseError: code = 10048; description = "Address already in use."; break;
    case QAbstractSocket::DatagramTooLargeError: code = 10040; description = "Message too long."; break;
    case QAbstractSocket::HostNotFoundError: code = 11001; break;
    default:
        return socket.errorString();
    }
    return QStringLiteral("Socket Error # %1\r\n%2").arg(code).arg(QLatin1String(description));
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
    m_query = BuildQuery(m_header, m_queryRecords, m_allowRecursiveQueries, name);
    if (!m_socket)
        openSocket();
    if (m_socket->write(m_query) != m_query.size())
        throw DnsError(socketErrorText(*m_socket));
    const QByteArray reply = receiveReply();
    ReadReply(reply, m_header, int(m_query.size()), m_result);
}

void DnsResolver::openSocket()
{
    auto socket = std::make_unique<QUdpSocket>();
    socket->connectToHost(m_host, m_port);
    if (socket->state() != QAbstractSocket::ConnectedState
        && !socket->waitForConnected(std::max(m_receiveTimeout, 1000))) {
        if (socket->error() == QAbstractSocket::UnknownSocketError)
            throw DnsError(QStringLiteral("TimedOut"));
        throw DnsError(socketErrorText(*socket));
    }
    m_socket = std::move(socket);
}

// One datagram of at most 8192 bytes, or an empty reply when none came in time.
QByteArray DnsResolver::receiveReply()
{
    QDeadlineTimer deadline(std::max(m_receiveTimeout, 0));
    for (;;) {
        if (m_socket->hasPendingDatagrams()) {
            QByteArray reply(kReplyBufferSize, Qt::Uninitialized);
            const qint64 size = m_socket->readDatagram(reply.data(), reply.size());
            if (size < 0)
                throw DnsError(socketErrorText(*m_socket));
            reply.truncate(size);
            return reply;
        }
        if (deadline.hasExpired())
            return {};
        if (!m_socket->waitForReadyRead(int(deadline.remainingTime()))) {
            if (m_socket->error() == QAbstractSocket::SocketTimeoutError || deadline.hasExpired())
                return {};
            throw DnsError(socketErrorText(*m_socket));
        }
    }
}

} // namespace qp
