// The relay rule and the sender and user checks the SMTP session consults.
// Called on the SMTP connection threads, several at once.
#pragma once
#include "smtpd/SmtpSession.h"
#include <QByteArray>
#include <QString>

namespace qp {

// AUTH: never accepts.
bool myServerCheckUser(const QByteArray &user, const QByteArray &password);
// MAIL: logs the sender and accepts every one, the empty one included.
bool myServerCommandMAIL(const QByteArray &address);
// The relay rule alone: the listener serves only this machine, the client came
// in on a loopback binding, or its address lies in OthersIPMask.
bool RelayAllowed(const QString &peer, const QString &local);
// RCPT: accepted when the listener serves only this machine, the client came
// in on 127.0.0.1, or its address lies in OthersIPMask; otherwise
// "550 Relay not accepted" and a log line with the peer address.
RcptVerdict myServerCommandRCPT(const QByteArray &address, const QString &peer, const QString &local);

} // namespace qp
