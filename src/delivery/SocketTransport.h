// The SMTP client's TCP connection: a POSIX socket driven with poll() on the
// sender job's worker thread. POSIX rather than QTcpSocket because the failure
// texts need the exact errno (a reset is 10054, an unreachable host 10065),
// which QAbstractSocket folds into broader classes.
#pragma once
#include "delivery/SmtpTransport.h"
#include "delivery/TlsLayer.h"
#include <memory>

struct sockaddr;

namespace qp {

class SocketTransport final : public SmtpTransport {
public:
    SocketTransport() = default;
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

private:
    void connectToAddress(const sockaddr *address, unsigned length, int limitMs);
    [[noreturn]] void failWithErrno(int error);
    [[noreturn]] void failClosed();
    bool peerHasClosed();

    int m_fd = -1;
    std::unique_ptr<TlsLayer> m_tls;
    bool m_peerClosed = false;
};

} // namespace qp
