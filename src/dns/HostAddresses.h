// The addresses of a host name (A and AAAA, RFC 1035 and RFC 3596) asked of the
// DNS servers in use with the program's own resolver, for a user who set the
// servers by hand: exchanger names then never reach the system resolver. Any
// thread; each lookup has its own resolvers.
#pragma once
#include "dns/DnsMessage.h"
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace qp {

struct HostLookup {
    QList<QHostAddress> ipv6; // in reply order
    QList<QHostAddress> ipv4;
};

// Asks the servers in order, one attempt each, until one answers both
// questions or gives an address (a failure of one question alone does not stop
// the other's addresses being used; a silent server is asked only once).
// An answer without any address (or a name that does not exist) comes back
// empty; when no server answered, throws DnsError with the last failure.
// port: 53 in production, a scripted peer's in tests.
HostLookup LookUpHostAddresses(const QString &host, const QStringList &servers, int timeoutMs,
                               quint16 port = 53);

// The addresses of one reply that belong to name: owned by name or by a name
// that a CNAME chain from it leads to, class IN, of the right length. Glue of
// other names in the authority or additional section is never taken.
QList<QHostAddress> AddressesForName(const TQueryResult &result, const QString &name, int typeCode);

} // namespace qp
