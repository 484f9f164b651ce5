// HTTPS requests against a real TLS peer (Python, on 127.0.0.1) whose
// certificate comes from a CA made here and given through SSL_CERT_FILE.
#include "core/HttpsRequest.h"
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

class TestHttpsRequest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void exchanges_data();
    void exchanges();
    void formPost();

private:
    bool run(const QStringList &arguments);
    QTemporaryDir m_dir;
    QProcess m_peer;
    // The port is read from the peer's first output line in initTestCase; the rows build their
    // URLs from it.
    int m_port = 0;
};

bool TestHttpsRequest::run(const QStringList &arguments)
{
    QProcess openssl;
    // openssl runs in the temporary directory, so the relative key and certificate names land
    // there.
    openssl.setWorkingDirectory(m_dir.path());
    openssl.start(QStringLiteral("openssl"), arguments);
    // The result is true only if openssl finishes within 30 seconds with exit code 0. If it cannot
    // start, the wait fails and so does the result.
    return openssl.waitForFinished(30000) && openssl.exitCode() == 0;
}

void TestHttpsRequest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // This makes a self-signed CA with a P-256 key, left unencrypted by -nodes and valid for two
    // days.
    QVERIFY(run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Test CA"}));
    QVERIFY(run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "peer.key",
                 "-out", "peer.csr", "-subj", "/CN=policy.test"}));
    QFile ext(m_dir.filePath("ext"));
    QVERIFY(ext.open(QIODevice::WriteOnly));
    ext.write("subjectAltName=DNS:policy.test,IP:127.0.0.1\n");
    ext.close();
    QVERIFY(run({"x509", "-req", "-in", "peer.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "peer.pem", "-days", "2", "-extfile", "ext"}));
    // Before the first TLS use: OpenSSL reads the variable when Qt loads the trust store.
    qputenv("SSL_CERT_FILE", m_dir.filePath("ca.pem").toLocal8Bit());
    // QP_SOURCE_DIR must point at the source tree. The peer script gets the certificate and key
    // paths as arguments.
    m_peer.start(QStringLiteral("python3"), {QString::fromLocal8Bit(qgetenv("QP_SOURCE_DIR")) +
                                                 "/tests/unit/core/https_peer.py",
                                             m_dir.filePath("peer.pem"), m_dir.filePath("peer.key")});
    QVERIFY(m_peer.waitForReadyRead(30000));
    m_port = m_peer.readLine().trimmed().toInt();
    // A missing or non-numeric first line gives 0 and fails setup.
    QVERIFY(m_port > 0);
}

void TestHttpsRequest::cleanupTestCase()
{
    // Closing the peer's input gives it the chance to end on its own. After 5 seconds it is
    // killed, then waited for again.
    m_peer.closeWriteChannel();
    if (!m_peer.waitForFinished(5000))
        m_peer.kill();
    m_peer.waitForFinished(5000);
}

void TestHttpsRequest::exchanges_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("viaAddress");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");  // a fragment of the error; empty: none

    // The peer echoes the Host header it received; %1 in the expected body is filled with the
    // port.
    QTest::newRow("verified by address") << "127.0.0.1" << false << "/ok" << 200 << QByteArray("host=127.0.0.1:%1\n") << "";
    // The URL's name serves for Host and for the certificate check, while the connection goes to
    // the given address list.
    QTest::newRow("name given, address ours") << "policy.test" << true << "/ok" << 200
                                              << QByteArray("host=policy.test:%1\n") << "";
    QTest::newRow("certificate of another name") << "other.test" << true << "/ok" << 0 << QByteArray() << "certificate";
    // The body bound applies whether the length is declared or chunked. The reply keeps status 200
    // because the headers were read.
    QTest::newRow("declared length over the bound") << "127.0.0.1" << false << "/big" << 200 << QByteArray()
                                                    << "longer than 4096";
    QTest::newRow("chunked body over the bound") << "127.0.0.1" << false << "/chunked" << 200 << QByteArray()
                                                 << "longer than 4096";
    // A 302 is returned as it is; the redirect is not followed.
    QTest::newRow("redirect not followed") << "127.0.0.1" << false << "/redirect" << 302 << QByteArray() << "";
    // With timeoutMs at 1000, a peer that never answers ends in an error after about a second.
    QTest::newRow("silent peer") << "127.0.0.1" << false << "/silent" << 0 << QByteArray() << "no complete reply";
    // A URL that is not https is refused with status 0.
    QTest::newRow("not https") << "" << false << "http://127.0.0.1/ok" << 0 << QByteArray() << "not an https";
}

void TestHttpsRequest::exchanges()
{
    QFETCH(QString, host);
    QFETCH(bool, viaAddress);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);

    HttpsRequest request;
    request.url = host.isEmpty() ? QUrl(path) : QUrl(QStringLiteral("https://%1:%2%3").arg(host).arg(m_port).arg(path));
    if (viaAddress)
        request.addresses = {QHostAddress(QStringLiteral("127.0.0.1"))};
    request.maxBytes = 4096;
    request.timeoutMs = 1000;
    const HttpsReply reply = SendHttpsRequest(request);
    if (error.isEmpty())
        QVERIFY2(reply.error.isEmpty(), qPrintable(reply.error));
    else
        QVERIFY2(reply.error.contains(error, Qt::CaseInsensitive), qPrintable(reply.error));
    // A row expects its own status when it has no error or when its status is 200. Every other row
    // expects 0, such as the certificate mismatch.
    QCOMPARE(reply.status, error.isEmpty() || status == 200 ? status : 0);
    if (!body.isEmpty())
        QCOMPARE(reply.body, QString::fromLatin1(body).arg(m_port).toLatin1());
    // An error leaves no body, even after headers arrived.
    if (!error.isEmpty())
        QVERIFY(reply.body.isEmpty());
}

void TestHttpsRequest::formPost()
{
    HttpsRequest request;
    request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/token").arg(m_port));
    // With formBody set, the request is sent as a form post. The peer echoes "content type|body",
    // which the last line checks.
    request.formBody = "grant_type=refresh_token&refresh_token=abc";
    const HttpsReply reply = SendHttpsRequest(request);
    QVERIFY2(reply.ok(), qPrintable(reply.error));
    QCOMPARE(reply.contentType, QByteArray("application/json"));
    QCOMPARE(reply.body, QByteArray("application/x-www-form-urlencoded|grant_type=refresh_token&refresh_token=abc"));
}

QTEST_GUILESS_MAIN(TestHttpsRequest)
#include "tst_https_request.moc"
