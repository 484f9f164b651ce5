// One HTTPS exchange through Qt's network access manager, on the caller's
// thread with a private event loop. Worker threads.
#include "core/HttpsRequest.h"
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

namespace qp {
namespace {

// Qt reads the system store by its own paths and ignores OpenSSL's
// SSL_CERT_FILE, which the SMTP client's OpenSSL honours: the certificates of
// that file are added, so that both trust the same authorities. Read once.
const QList<QSslCertificate> &ExtraAuthorities()
{
    static const QList<QSslCertificate> certificates = [] {
        const QString path = qEnvironmentVariable("SSL_CERT_FILE");
        return path.isEmpty() ? QList<QSslCertificate>() : QSslCertificate::fromPath(path, QSsl::Pem);
    }();
    return certificates;
}

// The URL as asked of one address: the address in place of the host, the
// host kept for the Host header, the certificate check and SNI.
QNetworkRequest RequestFor(const HttpsRequest &request, const QHostAddress *address)
{
    QUrl url = request.url;
    QNetworkRequest out;
    if (address) {
        url.setHost(address->toString());
        QByteArray host = request.url.host(QUrl::FullyEncoded).toLatin1();
        if (request.url.port() != -1)
            host += ':' + QByteArray::number(request.url.port());
        out.setRawHeader("Host", host);
        out.setPeerVerifyName(request.url.host());
    }
    out.setUrl(url);
    out.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    out.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    out.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    out.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    out.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    out.setRawHeader("Accept", request.accept);
    out.setRawHeader("User-Agent", "quickPost");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    if (!ExtraAuthorities().isEmpty())
        tls.addCaCertificates(ExtraAuthorities());
    out.setSslConfiguration(tls);
    if (!request.formBody.isNull())
        out.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    return out;
}

// One attempt within what is left of the time limit.
HttpsReply Exchange(QNetworkAccessManager &manager, const HttpsRequest &request, const QHostAddress *address,
                    const QDeadlineTimer &deadline)
{
    HttpsReply out;
    QNetworkRequest networkRequest = RequestFor(request, address);
    QNetworkReply *reply = request.formBody.isNull() ? manager.get(networkRequest)
                                                     : manager.post(networkRequest, request.formBody);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    bool tooLong = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    // Bounded as it arrives: a declared or actual length over the limit ends the exchange.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > request.maxBytes) {
            tooLong = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        const qint64 room = request.maxBytes - out.body.size();
        out.body += reply->read(qMax<qint64>(0, room));
        if (reply->bytesAvailable() > 0) {
            tooLong = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(qMax<qint64>(1, deadline.remainingTime()));
    if (!reply->isFinished())
        loop.exec();
    timer.stop();
    if (!tooLong && !timedOut) {
        const qint64 room = request.maxBytes - out.body.size();
        out.body += reply->read(qMax<qint64>(0, room));
        tooLong = reply->bytesAvailable() > 0;
    }
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray type = reply->rawHeader("Content-Type");
    // Qt 6's left() of a negative length is empty: cut only at a ';' that is there.
    const qsizetype parameters = type.indexOf(';');
    out.contentType = (parameters < 0 ? type : type.first(parameters)).trimmed().toLower();
    if (timedOut)
        out.error = QStringLiteral("no complete reply within %1 s").arg((request.timeoutMs + 999) / 1000);
    else if (tooLong)
        out.error = QStringLiteral("the reply is longer than %1 bytes").arg(request.maxBytes);
    else if (reply->error() != QNetworkReply::NoError && out.status == 0)
        out.error = reply->errorString();
    if (!out.error.isEmpty())
        out.body.clear();
    reply->deleteLater();
    return out;
}

} // namespace

HttpsReply SendHttpsRequest(const HttpsRequest &request)
{
    if (request.url.scheme() != QLatin1String("https") || request.url.host().isEmpty()) {
        HttpsReply out;
        out.error = QStringLiteral("not an https address");
        return out;
    }
    QNetworkAccessManager manager;
    manager.setAutoDeleteReplies(false);
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    const QDeadlineTimer deadline(request.timeoutMs);
    if (request.addresses.isEmpty())
        return Exchange(manager, request, nullptr, deadline);
    HttpsReply out;
    for (const QHostAddress &address : request.addresses) {
        out = Exchange(manager, request, &address, deadline);
        // A reply, or no time left: the other addresses would not say more.
        if (out.status != 0 || deadline.hasExpired())
            break;
    }
    return out;
}

} // namespace qp
