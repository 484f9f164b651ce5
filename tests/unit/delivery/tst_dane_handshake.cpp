// DANE on the TLS layer (RFC 7672 section 3): a real OpenSSL server on one end
// of a socket pair presents certificates made here, and the client's TLSA
// records decide: DANE-EE by key or certificate digest or the whole
// certificate, without name or date checks; DANE-TA by the issuing authority,
// with the exchanger's name; no match fails the handshake.
#include "delivery/SmtpFailure.h"
#include "delivery/TlsLayer.h"
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace qp;

namespace {

struct Identity {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ~Identity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A P-256 certificate for name, valid from daysFrom to daysTo (relative to
// now), signed by issuer or by itself; isCa marks an authority.
std::unique_ptr<Identity> MakeIdentity(const char *name, long daysFrom, long daysTo, const Identity *issuer,
                                       bool isCa = false)
{
    auto id = std::make_unique<Identity>();
    id->key = EVP_EC_gen("P-256");
    id->cert = X509_new();
    X509_set_version(id->cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id->cert), isCa ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(id->cert), daysFrom * 86400);
    X509_gmtime_adj(X509_getm_notAfter(id->cert), daysTo * 86400);
    X509_set_pubkey(id->cert, id->key);
    X509_NAME *subject = X509_get_subject_name(id->cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(name), -1,
                               -1, 0);
    X509_set_issuer_name(id->cert, issuer ? X509_get_subject_name(issuer->cert) : subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->cert : id->cert, id->cert, nullptr, nullptr, 0);
    const QByteArray san = "DNS:" + QByteArray(name);
    const char *constraints = isCa ? "critical,CA:TRUE" : "CA:FALSE";
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, san.constData()}, std::pair{NID_basic_constraints, constraints}}) {
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(id->cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(id->cert, issuer ? issuer->key : id->key, EVP_sha256());
    return id;
}

QByteArray Der(X509 *cert)
{
    QByteArray out(i2d_X509(cert, nullptr), Qt::Uninitialized);
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    i2d_X509(cert, &p);
    return out;
}

QByteArray SpkiDer(X509 *cert)
{
    X509_PUBKEY *key = X509_get_X509_PUBKEY(cert);
    QByteArray out(i2d_X509_PUBKEY(key, nullptr), Qt::Uninitialized);
    auto *p = reinterpret_cast<unsigned char *>(out.data());
    i2d_X509_PUBKEY(key, &p);
    return out;
}

QByteArray Digest(const QByteArray &bytes, int matchingType)
{
    if (matchingType == 0)
        return bytes;
    return QCryptographicHash::hash(bytes, matchingType == 1 ? QCryptographicHash::Sha256
                                                             : QCryptographicHash::Sha512);
}

// The server's side of one handshake: leaf and chain presented, then closed.
void Serve(int fd, const Identity *leaf, const Identity *chain)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, leaf->cert);
    SSL_CTX_use_PrivateKey(ctx, leaf->key);
    if (chain)
        SSL_CTX_add1_chain_cert(ctx, chain->cert);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1)
        SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
}

} // namespace

class TestDaneHandshake : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void tlsaDecides_data();
    void tlsaDecides();

private:
    std::unique_ptr<Identity> m_ca, m_leaf, m_expired, m_other;
};

void TestDaneHandshake::initTestCase()
{
    // As the program does: a peer gone mid-write is an error, not the end.
    std::signal(SIGPIPE, SIG_IGN);
    m_ca = MakeIdentity("Test CA", -1, 30, nullptr, true);
    m_leaf = MakeIdentity("mx.example.net", -1, 30, m_ca.get());
    m_expired = MakeIdentity("somewhere.else", -30, -1, nullptr);
    m_other = MakeIdentity("mx.example.net", -1, 30, nullptr);
}

void TestDaneHandshake::tlsaDecides_data()
{
    QTest::addColumn<QString>("presented"); // leaf, expired
    QTest::addColumn<int>("usage");
    QTest::addColumn<int>("selector");
    QTest::addColumn<int>("matchingType");
    QTest::addColumn<QString>("of"); // whose certificate the record describes
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("3 1 1 of the key") << "leaf" << 3 << 1 << 1 << "leaf"
                                      << "mx.example.net" << true;
    QTest::newRow("3 0 1 of the certificate") << "leaf" << 3 << 0 << 1 << "leaf"
                                              << "mx.example.net" << true;
    QTest::newRow("3 1 2 SHA-512") << "leaf" << 3 << 1 << 2 << "leaf"
                                   << "mx.example.net" << true;
    QTest::newRow("3 0 0 whole certificate") << "leaf" << 3 << 0 << 0 << "leaf"
                                             << "mx.example.net" << true;
    QTest::newRow("3 1 1 of another key") << "leaf" << 3 << 1 << 1 << "other"
                                          << "mx.example.net" << false;
    QTest::newRow("3 1 1: no date or name check") << "expired" << 3 << 1 << 1 << "expired"
                                                  << "mx.example.net" << true;
    QTest::newRow("2 1 1 of the authority") << "leaf" << 2 << 1 << 1 << "ca"
                                            << "mx.example.net" << true;
    QTest::newRow("2 1 1: the name must match") << "leaf" << 2 << 1 << 1 << "ca"
                                                << "mx.example.org" << false;
    QTest::newRow("2 1 1 of another authority") << "leaf" << 2 << 1 << 1 << "other"
                                                << "mx.example.net" << false;
}

void TestDaneHandshake::tlsaDecides()
{
    QFETCH(QString, presented);
    QFETCH(int, usage);
    QFETCH(int, selector);
    QFETCH(int, matchingType);
    QFETCH(QString, of);
    QFETCH(QString, host);
    QFETCH(bool, accepted);
    const std::map<QString, const Identity *> identities{
        {"ca", m_ca.get()}, {"leaf", m_leaf.get()}, {"expired", m_expired.get()}, {"other", m_other.get()}};
    X509 *described = identities.at(of)->cert;
    TlsaRecord record;
    record.usage = quint8(usage);
    record.selector = quint8(selector);
    record.matchingType = quint8(matchingType);
    record.association = Digest(selector == 0 ? Der(described) : SpkiDer(described), matchingType);

    int fds[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const Identity *leaf = identities.at(presented);
    std::thread server(Serve, fds[1], leaf, presented == "leaf" ? m_ca.get() : nullptr);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    QString failure;
    TlsSession session;
    {
        TlsLayer layer(fds[0]);
        const QList<TlsaRecord> tlsa{record};
        try {
            session = layer.handshake(QString(), host, 5000, &tlsa);
        } catch (const TlsFailure &error) {
            failure = error.text();
        }
    }
    ::close(fds[0]);
    server.join();
    QVERIFY2(accepted == failure.isEmpty(), qPrintable(failure));
    if (accepted)
        QVERIFY(session.verified);
    else
        QVERIFY2(failure.startsWith(QLatin1String("TLS handshake failed: certificate not trusted: ")),
                 qPrintable(failure));
}

QTEST_GUILESS_MAIN(TestDaneHandshake)
#include "tst_dane_handshake.moc"
