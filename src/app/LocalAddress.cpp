// The machine's own network address.
#include "app/LocalAddress.h"
#include <QNetworkInterface>

namespace qp {

QString FirstNonLoopbackIPv4()
{
    // Interfaces are taken in the system's order, skipping any that are down, not running or
    // loopback. Inside an interface the first IPv4 entry wins, so IPv6 entries listed before it
    // are passed over.
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol)
                return ip.toString();
        }
    }
    return QString();
}

} // namespace qp
