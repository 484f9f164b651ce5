// HTTPS for the few places that reach the web: the MTA-STS policy of a
// recipient domain and the OAuth token endpoint of a sending account.
// Blocking: each call runs its own event loop, so it belongs on a worker
// thread (never the UI thread). The certificate must verify for the URL's
// host, no redirect is followed, the body is bounded and the whole exchange
// has one time limit, so a hostile server can neither hold a thread nor fill
// memory.
#pragma once
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUrl>

namespace qp {

struct HttpsRequest {
    QUrl url;                       // https only
    QByteArray formBody;            // set: POSTed as application/x-www-form-urlencoded
    QByteArray accept = "application/json";
    // Set: connect to these in turn instead of resolving the URL's host (the
    // caller's own DNS answer); the certificate is still checked for the host.
    QList<QHostAddress> addresses;
    int timeoutMs = 30 * 1000;
    qint64 maxBytes = 64 * 1024;    // a longer body is an error
};

struct HttpsReply {
    int status = 0;                 // the HTTP status; 0 when no reply came
    QByteArray contentType;         // lower case, parameters cut off
    QByteArray body;
    QString error;                  // empty: a whole reply came (of any status)
    bool ok() const { return error.isEmpty() && status == 200; }
};

HttpsReply SendHttpsRequest(const HttpsRequest &request);

} // namespace qp
