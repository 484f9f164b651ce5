// OpenSSL on the SMTP client's own non-blocking socket: handshake, reads and
// writes with the socket's time limits. OpenSSL rather than QSslSocket because
// the transport is a POSIX socket driven by poll(), whose exact errno gives the
// failure texts; a QSslSocket would replace that socket and fold its errors.
// One object per connection, on the sender job's worker thread.
#pragma once
#include "delivery/SmtpTransport.h"
#include <memory>

namespace qp {

class TlsLayer {
public:
    explicit TlsLayer(int fd);
    ~TlsLayer();
    TlsLayer(const TlsLayer &) = delete;
    TlsLayer &operator=(const TlsLayer &) = delete;

    // verifyHost set: the certificate must verify for it. tlsa set and not
    // empty: the records decide instead (DANE, RFC 7672 section 3), and
    // serverName is the name DANE-TA certificates must carry.
    TlsSession handshake(const QString &verifyHost, const QString &serverName, int timeoutMs,
                         const QList<TlsaRecord> *tlsa = nullptr);
    // As the socket's own calls: bytes moved (at least 1), or a thrown SmtpFailure.
    qint64 write(const char *data, qint64 size, int timeoutMs);
    QByteArray read(int timeoutMs);
    // close_notify, without waiting for the peer's.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace qp
