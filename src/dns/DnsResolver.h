// The resolver: asks one DNS server one question over UDP (and again over TCP
// when the datagram came back truncated) and reads the reply with the codec. Created by the MX lookup for one server and used only by the
// thread that created it (blocking socket calls, no event loop needed).
#pragma once
#include "dns/DnsMessage.h"

#include <QString>
#include <memory>

class QUdpSocket;

namespace qp {

class DnsResolver {
public:
    // port: 53 in production; tests point it at a scripted peer.
    explicit DnsResolver(quint16 port = 53);
    ~DnsResolver();
    DnsResolver(const DnsResolver &) = delete;
    DnsResolver &operator=(const DnsResolver &) = delete;

    void setQueryRecords(const TQueryType &records) { m_queryRecords = records; }
    void setAllowRecursiveQueries(bool allow) { m_allowRecursiveQueries = allow; }
    void setHost(const QString &host) { m_host = host; }
    void setReceiveTimeout(int milliseconds) { m_receiveTimeout = milliseconds; }
    // Asks with AD set; header().flags then tells whether the server validated the answer.
    void setAuthenticData(bool ask) { m_authenticData = ask; }

    // Sends the query, waits for one reply and reads it into queryResult().
    // Throws DnsError with the failure's text.
    void LookUp(const QString &name);

    TQueryResult &queryResult() { return m_result; }
    const TDNSHeader &header() const { return m_header; }
    const QByteArray &lastQuery() const { return m_query; }

private:
    void openSocket();
    QByteArray receiveReply();
    QByteArray askOverTcp();

    quint16 m_port;
    TQueryType m_queryRecords;
    bool m_allowRecursiveQueries = true;
    bool m_authenticData = false;
    QString m_host;
    int m_receiveTimeout = 0;
    TDNSHeader m_header;
    QByteArray m_query;
    TQueryResult m_result;
    std::unique_ptr<QUdpSocket> m_socket;
};

} // namespace qp
