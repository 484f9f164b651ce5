// One SMTP connection: reads lines from its socket, runs them through the
// session and writes the replies. Runs entirely on the connection's own thread,
// a plain thread without an event loop: a connection costs its socket and a
// stack, no event-loop descriptors.
#pragma once
#include <QByteArray>

namespace qp {

// Serves the connected socket (blocking) until the client leaves, QUIT, a line
// that is too long, or a failure. Sends greetingLine first. Does not close the socket.
void ServeSmtpConnection(int descriptor, const QByteArray &greetingLine);

} // namespace qp
