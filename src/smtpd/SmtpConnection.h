// One SMTP connection: reads lines from its socket, runs them through the
// session and writes the replies. Runs entirely on the connection's own thread.
#pragma once
#include <QByteArray>
#include <QTcpSocket>

namespace qp {

// Serves the connected socket (blocking) until the client leaves, QUIT, a line
// that is too long, or a failure. Sends greetingLine first. Does not close the socket.
void ServeSmtpConnection(QTcpSocket &socket, const QByteArray &greetingLine);

} // namespace qp
