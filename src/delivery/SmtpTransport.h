// The byte stream under the SMTP client: the real socket, or a scripted peer in
// tests. One object per client, used on the client's (sender job's) thread only.
// Every failure is thrown as SmtpFailure with its text.
#pragma once
#include "dns/DnsRecords.h"
#include <QByteArray>
#include <QList>
#include <QString>

namespace qp {

// What a TLS handshake agreed on, for the log.
struct TlsSession {
    QString version;  // "TLSv1.3"
    QString cipher;   // "TLS_AES_256_GCM_SHA384"
    bool verified = false;  // the certificate chains to the system CA store and names the host
};

class SmtpTransport {
public:
    virtual ~SmtpTransport() = default;
    // host is a dotted quad or a name for the system resolver. limitMs > 0:
    // the attempt is abandoned once the limit has passed, checked every 125 ms
    // ("Connect timed out."); 0: a plain connect bounded by the system only.
    virtual void connectTo(const QString &host, quint16 port, int limitMs) = 0;
    // The socket exists and the peer has not been seen to close it.
    virtual bool isOpen() const = 0;
    // One socket write; returns how many bytes the socket accepted (at least 1).
    // Waits at most timeoutMs for room.
    virtual qint64 writeSome(const char *data, qint64 size, int timeoutMs) = 0;
    // The bytes that have arrived (at least 1), waiting at most timeoutMs.
    virtual QByteArray readSome(int timeoutMs) = 0;
    virtual void close() = 0;
    // This machine's address of the open connection ("192.0.2.1", "2001:db8::1");
    // empty when there is none.
    virtual QString localAddress() const { return {}; }
    // TLS on the open connection (STARTTLS, or at once on a port like 465).
    // verifyHost non-empty: the certificate must verify for that name or the
    // handshake fails; empty: any certificate is taken (opportunistic), and the
    // result says whether it would have verified. Throws TlsFailure.
    virtual TlsSession startTls(const QString &verifyHost, const QString &serverName, int timeoutMs);
    // TLS whose certificate check the TLSA records of host decide (DANE, RFC
    // 7672): a handshake without a match fails. Throws TlsFailure.
    virtual TlsSession startDaneTls(const QString &host, const QList<TlsaRecord> &tlsa, int timeoutMs);
};

} // namespace qp
