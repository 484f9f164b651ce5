// The loopback end of the browser sign-in (RFC 8252 section 7.3): a listener
// on 127.0.0.1 with a port the system picks, waiting for the one request the
// authorization server redirects the browser to. It answers every request
// with a small page and takes only a request to its path with the expected
// state. Created and used on one worker thread (blocking waits).
#pragma once
#include <QString>
#include <QTcpServer>
#include <functional>
#include <optional>

namespace qp {

class LoopbackRedirect {
public:
    struct Arrival {
        QString code;  // set: the authorization code
        QString error; // set: the server's error code (e.g. access_denied)
    };

    // False with the reason in error when no port could be had.
    bool listen(QString &error);
    QString redirectUri() const;
    // Waits for the redirect with this state until the deadline passes or
    // keepWaiting (asked a few times a second) says no.
    std::optional<Arrival> wait(const QString &state, qint64 deadlineMs,
                                const std::function<bool()> &keepWaiting);

    // Requests this listener takes at most before it gives up (stray callers).
    static constexpr int kMaxRequests = 64;

private:
    std::optional<Arrival> serve(class QTcpSocket &socket, const QString &state);

    QTcpServer m_server;
};

} // namespace qp
