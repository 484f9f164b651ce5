// A scripted DNS server for the DNS tests: a UDP socket on a loopback address,
// served by its own thread, that answers each query with the replies its script
// gives (or stays silent); with a TCP script, also a TCP listener on the same
// port that answers each connection's query with the raw bytes the script gives.
// Stops and joins its thread when destroyed.
#pragma once
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace qp::test {

struct PeerReply {
    QByteArray bytes;
    QHostAddress from; // null: from the peer's own socket; else from this address, another port
    int delayMs = 0;
};

class ScriptedDnsPeer {
public:
    using Script = std::function<QList<PeerReply>(const QByteArray &query)>;
    // The bytes written back on a TCP connection (length prefix included, so a
    // test can lie about it); the connection is closed after them.
    using TcpScript = std::function<QByteArray(const QByteArray &query)>;

    ScriptedDnsPeer(const QHostAddress &address, quint16 port, Script script, TcpScript tcp = {})
        : m_script(std::move(script)), m_tcpScript(std::move(tcp))
    {
        std::promise<quint16> bound;
        auto boundPort = bound.get_future();
        m_thread = std::thread([this, address, port, &bound] { run(address, port, bound); });
        m_port = boundPort.get();
    }
    ~ScriptedDnsPeer()
    {
        m_stop = true;
        m_thread.join();
    }

    quint16 port() const { return m_port; } // 0 when the address could not be bound
    QList<QByteArray> queries() const
    {
        QMutexLocker locker(&m_lock);
        return m_queries;
    }
    QList<quint16> senderPorts() const
    {
        QMutexLocker locker(&m_lock);
        return m_senderPorts;
    }
    // The queries that came over TCP, without their length prefix.
    QList<QByteArray> tcpQueries() const
    {
        QMutexLocker locker(&m_lock);
        return m_tcpQueries;
    }

    static QList<PeerReply> silent(const QByteArray &) { return {}; }

private:
    void run(const QHostAddress &address, quint16 port, std::promise<quint16> &bound)
    {
        QUdpSocket socket;
        QTcpServer tcp;
        // A port the system picks for UDP may be taken for TCP: a few tries.
        bool ready = false;
        for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
            socket.close();
            ready = socket.bind(address, port) && (!m_tcpScript || tcp.listen(address, socket.localPort()));
        }
        if (!ready) {
            bound.set_value(0);
            return;
        }
        bound.set_value(socket.localPort());
        while (!m_stop) {
            if (m_tcpScript && tcp.waitForNewConnection(0))
                serveTcp(tcp.nextPendingConnection());
            if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(50))
                continue;
            while (socket.hasPendingDatagrams()) {
                QByteArray query(int(socket.pendingDatagramSize()), Qt::Uninitialized);
                QHostAddress sender;
                quint16 senderPort = 0;
                const qint64 size = socket.readDatagram(query.data(), query.size(), &sender, &senderPort);
                if (size < 0)
                    break;
                query.truncate(size);
                {
                    QMutexLocker locker(&m_lock);
                    m_queries << query;
                    m_senderPorts << senderPort;
                }
                for (const PeerReply &reply : m_script(query)) {
                    if (reply.delayMs > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
                    if (reply.from.isNull()) {
                        socket.writeDatagram(reply.bytes, sender, senderPort);
                    } else {
                        QUdpSocket other;
                        if (other.bind(reply.from, 0))
                            other.writeDatagram(reply.bytes, sender, senderPort);
                    }
                }
            }
        }
    }

    void serveTcp(QTcpSocket *connection)
    {
        std::unique_ptr<QTcpSocket> owner(connection);
        QByteArray in;
        for (int wait = 0; wait < 40 && (in.size() < 2 || in.size() < 2 + ((uchar(in[0]) << 8) | uchar(in[1])));
             ++wait)
            if (connection->bytesAvailable() > 0 || connection->waitForReadyRead(50))
                in += connection->readAll();
        const QByteArray query = in.mid(2);
        {
            QMutexLocker locker(&m_lock);
            m_tcpQueries << query;
        }
        connection->write(m_tcpScript(query));
        while (connection->bytesToWrite() > 0 && connection->waitForBytesWritten(1000)) {
        }
        connection->disconnectFromHost();
    }

    Script m_script;
    TcpScript m_tcpScript;
    std::thread m_thread;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable QMutex m_lock;
    QList<QByteArray> m_queries;
    QList<quint16> m_senderPorts;
    QList<QByteArray> m_tcpQueries;
};

// A message with its two-byte length in front, as DNS over TCP sends it.
inline QByteArray DnsOverTcp(const QByteArray &message)
{
    return QByteArray(1, char(message.size() >> 8)) + char(message.size() & 0xFF) + message;
}

// reply with TC set (RFC 1035: cut to fit a datagram).
inline QByteArray DnsTruncated(QByteArray reply)
{
    reply[2] = char(reply[2] | 0x02);
    return reply;
}

// Reply builders over the query that came in (its ID and question are echoed).
inline QByteArray DnsU16(int value)
{
    QByteArray out;
    out.append(char((value >> 8) & 0xFF));
    out.append(char(value & 0xFF));
    return out;
}

inline QByteArray DnsName(const QByteArray &dotted)
{
    QByteArray out;
    if (!dotted.isEmpty())
        for (const QByteArray &label : dotted.split('.'))
            out += char(label.size()) + label;
    return out + '\0';
}

// A record owned by the question's name (pointer to offset 12).
inline QByteArray DnsRecord(int type, const QByteArray &data)
{
    return DnsU16(0xC00C) + DnsU16(type) + DnsU16(1) + DnsU16(0) + DnsU16(300) + DnsU16(int(data.size())) +
           data;
}

inline QByteArray DnsMx(int preference, const QByteArray &exchange)
{
    return DnsRecord(15, DnsU16(preference) + DnsName(exchange));
}

// rcode in the flags; answers and authority records appended as given.
inline QByteArray DnsReply(const QByteArray &query, int rcode, const QList<QByteArray> &answers,
                           const QList<QByteArray> &authority = {})
{
    QByteArray reply = query.left(2) + DnsU16(0x8180 | rcode) + DnsU16(1) + DnsU16(int(answers.size())) +
                       DnsU16(int(authority.size())) + DnsU16(0) + query.mid(12);
    for (const QByteArray &record : answers + authority)
        reply += record;
    return reply;
}

} // namespace qp::test
