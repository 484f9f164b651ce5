// Socket failure texts in the form mail users have long seen in returned mail and
// in the log: "Socket Error # <Windows Sockets number>" CR LF <description>.
// One numbering for the listener, the resolver and the client. Stateless; any thread.
#pragma once
#include <QAbstractSocket>
#include <QString>

namespace qp {

// Whether a POSIX errno of a socket call has a Windows Sockets counterpart.
bool HasWinsockCode(int error);
// Windows Sockets number for a POSIX errno of a socket call; errno values
// without a counterpart come back unchanged (and so have no description).
int WinsockCodeForErrno(int error);
// Windows Sockets number for a getaddrinfo() failure (11001 and up).
int WinsockCodeForResolverError(int gaiError);
// Windows Sockets number for a Qt socket error; 0 when it has none.
int WinsockCodeForSocketError(QAbstractSocket::SocketError error);
// 10004 to 10066 have a description; every other code has an empty one.
QString SocketErrorDescription(int code);
// "Socket Error # <code>" CR LF and the code's description.
QString SocketErrorText(int code);
// "Socket Error # <code>" CR LF and the given description.
QString SocketErrorText(int code, const QString &description);

} // namespace qp
