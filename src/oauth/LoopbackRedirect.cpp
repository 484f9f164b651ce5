// The loopback redirect listener. One worker thread, blocking socket waits.
#include "oauth/LoopbackRedirect.h"
#include "i18n/Translate.h"
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

namespace qp {
namespace {

// The head of one request may grow to at most this many bytes plus one; reading stops there and
// whatever arrived is parsed as it stands.
constexpr qsizetype kMaxRequestHead = 16 * 1024;
constexpr int kRequestMs = 10 * 1000;

// Sends a whole HTTP/1.1 answer: an HTML page holding the escaped text, with Content-Length
// counted in UTF-8 bytes, then closes the connection.
void Answer(QTcpSocket &socket, const QByteArray &status, const QString &text)
{
    const QByteArray page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>quickPost</title></head>"
        "<body><p>" +
        text.toHtmlEscaped().toUtf8() + "</p></body></html>\n";
    socket.write(
        "HTTP/1.1 " + status +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(page.size()) +
        "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + page);
    // Blocks up to 2 s so the page goes out before the socket is closed and, in wait, deleted.
    socket.waitForBytesWritten(2000);
    socket.disconnectFromHost();
}

} // namespace

// Port 0 lets the system pick a free port, which redirectUri reads back, so listen must succeed
// before redirectUri is asked.
bool LoopbackRedirect::listen(QString &error)
{
    // The address literal, not "localhost": RFC 8252 section 8.3.
    if (m_server.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return true;
    error = Format(texts::SignIn013, {m_server.errorString()});
    return false;
}

QString LoopbackRedirect::redirectUri() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_server.serverPort());
}

std::optional<LoopbackRedirect::Arrival> LoopbackRedirect::wait(const QString &state, qint64 deadlineMs,
                                                                const std::function<bool()> &keepWaiting)
{
    // The server is polled in slices of 1 to 200 ms, so the deadline and keepWaiting are checked
    // at least every 200 ms; each connection served counts toward kMaxRequests, matching or not.
    const QDeadlineTimer deadline(deadlineMs);
    int requests = 0;
    while (!deadline.hasExpired() && requests < kMaxRequests && (!keepWaiting || keepWaiting())) {
        if (!m_server.waitForNewConnection(int(qMin<qint64>(200, qMax<qint64>(1, deadline.remainingTime())))))
            continue;
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            ++requests;
            // A connection that brings no arrival is dropped, and the next pending one is served.
            const std::optional<Arrival> arrival = serve(*socket, state);
            delete socket;
            if (arrival)
                return arrival;
        }
    }
    return std::nullopt;
}

// One request: "GET /?state=...&code=... HTTP/1.1". A request for another
// path, with another state or without a code or error is answered and
// forgotten: it did not come from this sign-in's redirect.
std::optional<LoopbackRedirect::Arrival> LoopbackRedirect::serve(QTcpSocket &socket, const QString &state)
{
    const QDeadlineTimer deadline(kRequestMs);
    QByteArray head;
    // Reads until the blank line that ends the head, the size cap, the 10 s deadline, or silence;
    // each read asks only for what is left under the cap, so the head never exceeds 16385 bytes.
    while (!head.contains("\r\n\r\n") && !head.contains("\n\n") && head.size() <= kMaxRequestHead &&
           !deadline.hasExpired()) {
        if (!socket.bytesAvailable() &&
            !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        head += socket.read(kMaxRequestHead + 1 - head.size());
    }
    // Without any newline, indexOf gives -1 and left takes the whole head; trimmed drops the "\r"
    // before the split on spaces.
    const QList<QByteArray> requestLine = head.left(head.indexOf('\n')).trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET" || !requestLine[1].startsWith('/') ||
        !requestLine[2].startsWith("HTTP/1.")) {
        Answer(socket, "400 Bad Request", QString());
        return std::nullopt;
    }
    // The path and query are put behind a scheme and host so that QUrl parses them; StrictMode
    // makes malformed targets invalid.
    const QUrl target(QStringLiteral("http://127.0.0.1") + QString::fromLatin1(requestLine[1]),
                      QUrl::StrictMode);
    const QUrlQuery query(target);
    if (!target.isValid() || target.path() != QLatin1String("/")) {
        Answer(socket, "404 Not Found", QString());
        return std::nullopt;
    }
    const QString gotState = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    Arrival arrival;
    arrival.code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    arrival.error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    // Exactly one of code and error must be present; a request with both, or with neither, is
    // refused.
    if (gotState.isEmpty() || gotState != state || (arrival.code.isEmpty() == arrival.error.isEmpty())) {
        Answer(socket, "400 Bad Request", Text(texts::SignIn019));
        return std::nullopt;
    }
    // An error arrival gets the failure text but is still returned, so the caller sees the error.
    Answer(socket, "200 OK", Text(arrival.code.isEmpty() ? texts::SignIn019 : texts::SignIn018));
    return arrival;
}

} // namespace qp
