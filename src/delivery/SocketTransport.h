// The SMTP client's TCP connection: a POSIX socket driven with poll() on the
// sender job's worker thread. POSIX rather than QTcpSocket because the failure
// texts need the exact errno (a reset is 10054, an unreachable host 10065),
// which QAbstractSocket folds into broader classes. A name with several
// addresses is connected the Happy Eyeballs way (RFC 8305): the next address
// is started 250 ms after the one before, the first to connect wins.
#pragma once
#include "delivery/ExchangerAddresses.h"
#include "delivery/SmtpTransport.h"
#include "delivery/TlsLayer.h"
#include <memory>

namespace qp {

class SocketTransport final : public SmtpTransport {
public:
    // Hooks left empty: the system resolver, no check, nothing logged.
    explicit SocketTransport(ConnectHooks hooks = {});
    // The delay before the next address is started (RFC 8305 section 5).
    static constexpr int kAttemptDelayMs = 250;
    ~SocketTransport() override;
    SocketTransport(const SocketTransport &) = delete;
    SocketTransport &operator=(const SocketTransport &) = delete;

    void connectTo(const QString &host, quint16 port, int limitMs) override;
    bool isOpen() const override;
    qint64 writeSome(const char *data, qint64 size, int timeoutMs) override;
    QByteArray readSome(int timeoutMs) override;
    void close() override;
    QString localAddress() const override;
    TlsSession startTls(const QString &verifyHost, const QString &serverName, int timeoutMs) override;
    TlsSession startDaneTls(const QString &host, const QList<TlsaRecord> &tlsa, int timeoutMs) override;

private:
    int race(const QList<QHostAddress> &addresses, quint16 port, int limitMs);
    [[noreturn]] void failWithErrno(int error);
    [[noreturn]] void failClosed();
    bool peerHasClosed();

    ConnectHooks m_hooks;
    int m_fd = -1;
    std::unique_ptr<TlsLayer> m_tls;
    bool m_peerClosed = false;
};

} // namespace qp
