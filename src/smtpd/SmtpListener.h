// The SMTP listener: its bindings, one accepting thread per binding and one
// thread per connection at a time. Owned by the start-up (UI thread).
#pragma once
#include "smtpd/SmtpConnection.h"
#include <QString>
#include <memory>

namespace qp {

class SmtpListener {
public:
    SmtpListener();
    ~SmtpListener(); // closes
    void addBinding(const QString &address, quint16 port);
    // A binding that may be missing (::1 on a machine without IPv6): when it
    // cannot be bound the others still open.
    void addOptionalBinding(const QString &address, quint16 port);
    // The greeting's text; the reply code 220 stays. Takes effect at open().
    void setGreeting(const QString &text);
    // Binds every binding, listens and accepts; on failure nothing stays bound
    // and *error holds the socket layer's text.
    // failure, when given, receives the errno of a failed opening.
    bool open(QString *error, int *failure = nullptr);
    // Stops accepting, disconnects every session, waits at most 5 s for their threads.
    void close();
    bool isOpen() const;
    // The port binding `index` is bound to while open (useful with port 0); 0 otherwise.
    quint16 boundPort(int index) const;
    // Sessions still being served (after close(): the ones abandoned).
    int connectionCount() const;
    // Concurrent sessions at most (else the MaxConnections setting); takes effect
    // at open(), lowered there to what the descriptor limit allows.
    void setMaxConnections(int sessions);
    // The sessions' time limits (RFC 5321's unless set); takes effect at open().
    void setSessionLimits(const SessionLimits &limits);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace qp
