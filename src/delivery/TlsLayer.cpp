// OpenSSL client connections over a non-blocking socket. Worker thread of one
// sender job; the shared SSL_CTX objects are made once and only read afterwards.
#include "delivery/TlsLayer.h"
#include "core/SocketErrors.h"
#include "delivery/SmtpFailure.h"
#include <QDeadlineTimer>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace qp {
namespace {

SSL_CTX *MakeContext()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);
    // Only prepares the digests TLSA records name; each connection chooses.
    if (SSL_CTX_dane_enable(ctx) <= 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    return ctx;
}

SSL_CTX *Context()
{
    static SSL_CTX *ctx = MakeContext();  // for the whole run
    return ctx;
}

QString OpenSslText()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QStringLiteral("TLS handshake failed");
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return QStringLiteral("TLS handshake failed: ") + QString::fromLatin1(buffer);
}

int Remaining(const QDeadlineTimer &deadline)
{
    return int(std::max<qint64>(0, deadline.remainingTime()));
}

// Waits for what OpenSSL asked for; false when the time is up.
bool WaitFor(int fd, int sslError, const QDeadlineTimer &deadline)
{
    pollfd p{fd, short(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int rc;
    do
        rc = ::poll(&p, 1, Remaining(deadline));
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// DANE on one connection (RFC 7672 section 3): the records decide the check,
// DANE-TA certificates must name the exchanger, DANE-EE ones need not (section
// 3.1.1) and OpenSSL then checks no dates either (RFC 7671 section 5.1).
void UseTlsaRecords(SSL *ssl, const QByteArray &host, const QList<TlsaRecord> &tlsa)
{
    if (SSL_dane_enable(ssl, host.constData()) <= 0)
        throw TlsFailure(OpenSslText());
    SSL_dane_set_flags(ssl, DANE_FLAG_NO_DANE_EE_NAMECHECKS);
    SSL_set_tlsext_host_name(ssl, host.constData());
    int usable = 0;
    for (const TlsaRecord &record : tlsa) {
        const int rc = SSL_dane_tlsa_add(ssl, record.usage, record.selector, record.matchingType,
                                         reinterpret_cast<const unsigned char *>(record.association.constData()),
                                         size_t(record.association.size()));
        if (rc > 0)
            ++usable;
    }
    ERR_clear_error();
    // Records were published but none can be used: the check cannot pass (section 2.2).
    if (usable == 0)
        throw TlsFailure(QStringLiteral("TLS handshake failed: no usable TLSA record"));
}

} // namespace

struct TlsLayer::Impl {
    int fd = -1;
    SSL *ssl = nullptr;
};

TlsLayer::TlsLayer(int fd) : m(std::make_unique<Impl>())
{
    m->fd = fd;
}

TlsLayer::~TlsLayer()
{
    if (m->ssl)
        SSL_free(m->ssl);
}

TlsSession TlsLayer::handshake(const QString &verifyHost, const QString &serverName, int timeoutMs,
                               const QList<TlsaRecord> *tlsa)
{
    ERR_clear_error();
    SSL_CTX *ctx = Context();
    if (!ctx || !(m->ssl = SSL_new(ctx)) || SSL_set_fd(m->ssl, m->fd) != 1)
        throw TlsFailure(OpenSslText());
    const bool dane = tlsa && !tlsa->isEmpty();
    const bool verifying = dane || !verifyHost.isEmpty();
    if (dane)
        UseTlsaRecords(m->ssl, serverName.toLatin1(), *tlsa);
    const QByteArray checkName = (verifyHost.isEmpty() ? serverName : verifyHost).toLatin1();
    // The name is checked in both modes; only a required verification stops the handshake.
    SSL_set_hostflags(m->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address literal is checked against the certificate's IP entries and sent no SNI (RFC 6066 section 3).
    if (!dane && !checkName.isEmpty()
        && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m->ssl), checkName.constData()) != 1) {
        SSL_set1_host(m->ssl, checkName.constData());
        SSL_set_tlsext_host_name(m->ssl, checkName.constData());
    }
    SSL_set_verify(m->ssl, verifying ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        errno = 0;
        const int rc = SSL_connect(m->ssl);
        if (rc == 1)
            break;
        const int error = SSL_get_error(m->ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(m->fd, error, deadline))
                throw TlsFailure(QString::fromLatin1(kReadTimedOut));
            continue;
        }
        if (error == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0)
            throw TlsFailure(SocketErrorText(WinsockCodeForErrno(errno)));
        if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
            if (ERR_peek_error() == 0)
                throw TlsFailure(QString::fromLatin1(kClosedGracefully));
        }
        const long verify = SSL_get_verify_result(m->ssl);
        if (verifying && verify != X509_V_OK) {
            ERR_clear_error();
            throw TlsFailure(QStringLiteral("TLS handshake failed: certificate not trusted: ")
                             + QString::fromLatin1(X509_verify_cert_error_string(verify)));
        }
        throw TlsFailure(OpenSslText());
    }
    TlsSession session;
    session.version = QString::fromLatin1(SSL_get_version(m->ssl));
    session.cipher = QString::fromLatin1(SSL_get_cipher_name(m->ssl));
    X509 *peer = SSL_get1_peer_certificate(m->ssl);
    session.verified = peer && SSL_get_verify_result(m->ssl) == X509_V_OK && (dane || !checkName.isEmpty());
    if (peer)
        X509_free(peer);
    return session;
}

namespace {

// One TLS read or write: waits while OpenSSL wants the socket, and turns every
// other outcome into the client's own failure texts.
template <typename Step>
size_t RunTlsStep(SSL *ssl, int fd, int timeoutMs, const char *timedOut, const char *failed, Step step)
{
    const QDeadlineTimer deadline(timeoutMs);
    ERR_clear_error();
    for (;;) {
        size_t done = 0;
        errno = 0;
        const int rc = step(&done);
        if (rc == 1)
            return done;
        const int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(fd, error, deadline))
                throw SmtpFailure(QString::fromLatin1(timedOut));
            continue;
        }
        if (error == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0)
            throw SmtpFailure(SocketErrorText(WinsockCodeForErrno(errno)));
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
            throw SmtpFailure(QString::fromLatin1(kClosedGracefully));
        ERR_clear_error();
        throw SmtpFailure(QString::fromLatin1(failed));
    }
}

} // namespace

qint64 TlsLayer::write(const char *data, qint64 size, int timeoutMs)
{
    return qint64(RunTlsStep(m->ssl, m->fd, timeoutMs, kWriteTimedOut, "TLS write failed", [&](size_t *written) {
        return SSL_write_ex(m->ssl, data, size_t(size), written);
    }));
}

QByteArray TlsLayer::read(int timeoutMs)
{
    QByteArray buffer(16384, Qt::Uninitialized);
    const size_t got = RunTlsStep(m->ssl, m->fd, timeoutMs, kReadTimedOut, "TLS read failed", [&](size_t *read) {
        return SSL_read_ex(m->ssl, buffer.data(), size_t(buffer.size()), read);
    });
    buffer.truncate(qsizetype(got));
    return buffer;
}

void TlsLayer::shutdown()
{
    if (m->ssl)
        SSL_shutdown(m->ssl);
    ERR_clear_error();
}

} // namespace qp
