// The self-delivery guard. Sender job worker threads; the snapshot is swapped
// whole under its lock.
#include "delivery/LoopGuard.h"
#include "core/ActivityLog.h"
#include "core/TextHelpers.h"
#include "i18n/Translate.h"
#include <QMutex>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qp {
namespace {

QMutex g_lock;
std::shared_ptr<const ListenerAddresses> g_listener = std::make_shared<const ListenerAddresses>();

} // namespace

ListenerAddresses ListenerAddressesOf(const QStringList &dottedQuads, quint16 port)
{
    ListenerAddresses listener;
    listener.port = port;
    for (const QString &address : dottedQuads)
        if (const auto value = SystemHostAddress(address); value && IsValidIP(address))
            listener.addresses << *value;
    return listener;
}

void PublishListenerAddresses(const ListenerAddresses &listener)
{
    auto snapshot = std::make_shared<const ListenerAddresses>(listener);
    QMutexLocker locker(&g_lock);
    g_listener = std::move(snapshot);
}

std::shared_ptr<const ListenerAddresses> ListenerAddressesInUse()
{
    QMutexLocker locker(&g_lock);
    return g_listener;
}

std::optional<quint32> SystemHostAddress(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return 0x7F000001u;
    if (IsValidIP(host)) {
        const auto b = IPToBytes(host);
        return quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray name = host.toLatin1();
    if (::getaddrinfo(name.constData(), nullptr, &hints, &found) != 0 || !found)
        return std::nullopt;
    // The first address is the one the transport connects to. The listener's
    // ::1 is the twin of its 127.0.0.1, and :: stands for every address, like
    // 0.0.0.0; no other IPv6 address can be this program.
    std::optional<quint32> address;
    if (found->ai_family == AF_INET) {
        address = ntohl(reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr);
    } else if (found->ai_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<sockaddr_in6 *>(found->ai_addr)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            address = 0x7F000001u;
        else if (IN6_IS_ADDR_UNSPECIFIED(&v6))
            address = 0u;
        else if (IN6_IS_ADDR_V4MAPPED(&v6))
            address = quint32(v6.s6_addr[12]) << 24 | quint32(v6.s6_addr[13]) << 16 | quint32(v6.s6_addr[14]) << 8
                | quint32(v6.s6_addr[15]);
    }
    ::freeaddrinfo(found);
    return address;
}

QStringList DropSelfExchangers(const QStringList &exchangers, const ListenerAddresses &listener,
                               const HostAddressOf &addressOf, QStringList *dropped)
{
    if (listener.port != kExchangerPort || listener.addresses.isEmpty())
        return exchangers;
    for (qsizetype i = 0; i < exchangers.size(); ++i) {
        const std::optional<quint32> address = addressOf(exchangers[i]);
        if (!address || (*address != 0 && !listener.addresses.contains(*address)))
            continue;
        if (dropped)
            *dropped = exchangers.mid(i);
        return exchangers.first(i);
    }
    return exchangers;
}

bool GuardAgainstSelfDelivery(QStringList &exchangers, int spoolNumber, QString *failure)
{
    // A cached or replied dotted quad in plain decimal before a resolver sees it.
    for (QString &exchanger : exchangers)
        exchanger = NormalizeIP(exchanger);
    const std::shared_ptr<const ListenerAddresses> listener = ListenerAddressesInUse();
    QStringList dropped;
    exchangers = DropSelfExchangers(exchangers, *listener, SystemHostAddress, &dropped);
    const QString prefix = QStringLiteral("[%1] ").arg(spoolNumber);
    // The first one dropped is this program; the rest go with it.
    for (qsizetype i = 0; i < dropped.size(); ++i)
        AddLogLine(prefix + Format(i == 0 ? texts::Log126 : texts::Log128, {EscapeForLog(dropped[i])}));
    if (!exchangers.isEmpty())
        return true;
    *failure = Text(texts::Log127);
    AddLogLine(prefix + *failure);
    return false;
}

} // namespace qp
