// Socket failure texts in the form mail users have long seen in returned mail:
// "Socket Error # <Windows Sockets number>" CR LF <description>. Stateless; any thread.
#pragma once
#include <QString>

namespace qp {

// Windows Sockets number for a POSIX errno of a socket call; errno values
// without a counterpart come back unchanged (and so have no description).
int WinsockCodeForErrno(int error);
// Windows Sockets number for a getaddrinfo() failure (11001 and up).
int WinsockCodeForResolverError(int gaiError);
// 10004 to 10066 have a description; every other code has an empty one.
QString SocketErrorDescription(int code);
QString SocketErrorText(int code);

} // namespace qp
