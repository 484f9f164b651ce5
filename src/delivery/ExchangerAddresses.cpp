// Exchanger addresses for the connection step. Worker thread of one sender job.
#include "delivery/ExchangerAddresses.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "delivery/LoopGuard.h"
#include "delivery/SmtpFailure.h"
#include "dns/DnsServers.h"
#include "dns/HostAddresses.h"
#include "i18n/Translate.h"
#include <algorithm>
#include <climits>
#include <netdb.h>
#include <sys/socket.h>

namespace qp {
namespace {

// More would only lengthen a connection to a host that does not answer.
constexpr qsizetype kMaxAddresses = 16;

// Each path that finds no address for a name ends here, so the text is the same whether the system
// resolver, the user's DNS servers or an empty list produced it.
[[noreturn]] void ThrowNotFound(const QString &host)
{
    throw SmtpFailure(Format(texts::Log170, {EscapeForLog(host)}));
}

} // namespace

QList<QHostAddress> LiteralHostAddresses(const QString &host)
{
    // "localhost" is answered without any lookup, and only with the IPv4 loopback; ::1 is not
    // offered for it.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return {QHostAddress(QHostAddress::LocalHost)};
    if (IsValidIP(host))
        return {QHostAddress(NormalizeIP(host))};
    // The brackets come off first and the "IPv6:" prefix second, so "[IPv6:2001:db8::1]" becomes
    // "2001:db8::1"; "[::1]" and "::1" also reach the parse below.
    QString text = host;
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    if (text.startsWith(QLatin1String("IPv6:"), Qt::CaseInsensitive))
        text = text.mid(5);
    QHostAddress v6;
    // The colon test keeps host names away from setAddress, and the protocol test means only an
    // IPv6 address is taken here.
    if (text.contains(u':') && v6.setAddress(text) && v6.protocol() == QAbstractSocket::IPv6Protocol)
        return {v6};
    return {};
}

QList<QHostAddress> SystemHostAddresses(const QString &host)
{
    // A literal skips getaddrinfo altogether, so it never raises a lookup failure.
    if (QList<QHostAddress> literal = LiteralHostAddresses(host); !literal.isEmpty())
        return literal;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it would hide ::1 on a machine whose only IPv6 address
    // is loopback; the sort already puts unusable destinations last (rule 1).
    addrinfo *found = nullptr;
    const QByteArray name = host.toLatin1();
    const int rc = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
    // These three codes mean the name has no usable answer and are reported as not found; any
    // other nonzero code, such as a temporary failure, carries gai_strerror's text instead.
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL)
        ThrowNotFound(host);
    if (rc != 0 || !found)
        throw SmtpFailure(
            Format(texts::Log007, {EscapeForLog(host), QString::fromLocal8Bit(::gai_strerror(rc))}));
    QList<QHostAddress> addresses;
    for (addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        // The scope id is cleared so that the same address reported with different scopes compares
        // equal, and contains() keeps only its first appearance in the resolver's order.
        QHostAddress address(a->ai_addr);
        address.setScopeId(QString());
        if (!addresses.contains(address))
            addresses << address;
    }
    ::freeaddrinfo(found);
    // A successful call can still leave the list empty when every entry was of another family;
    // that too counts as not found.
    if (addresses.isEmpty())
        ThrowNotFound(host);
    return addresses;
}

QList<QHostAddress> InterleaveFamilies(const QList<QHostAddress> &addresses)
{
    if (addresses.isEmpty())
        return {};
    // The first address's family leads, and order within each family is kept: [v6a, v6b, v6c, v4a]
    // becomes [v6a, v4a, v6b, v6c].
    const auto family = addresses.first().protocol();
    QList<QHostAddress> first, second, out;
    for (const QHostAddress &a : addresses)
        (a.protocol() == family ? first : second) << a;
    for (qsizetype i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size())
            out << first[i];
        if (i < second.size())
            out << second[i];
    }
    return out;
}

QList<QHostAddress> ResolveExchanger(const QString &host)
{
    QList<QHostAddress> addresses = LiteralHostAddresses(host);
    if (addresses.isEmpty()) {
        // The options are read on every call, so a change to DNSDetection takes effect with the
        // next exchanger resolved.
        const OptionsSnapshot options = CurrentOptions();
        if (options->DNSDetection) {
            // The servers the user set answer for exchanger names as they do for MX.
            HostLookup found;
            try {
                found = LookUpHostAddresses(host, *DNSServersInUse(), DnsTimeoutMs(*options));
            } catch (const DnsError &error) {
                // A DnsError becomes an SmtpFailure with the same text as a system resolver
                // failure, so callers catch only SmtpFailure.
                throw SmtpFailure(Format(texts::Log007, {EscapeForLog(host), error.message()}));
            }
            // IPv6 first (RFC 6724 prefers it between global addresses).
            addresses = found.ipv6 + found.ipv4;
            if (addresses.isEmpty())
                ThrowNotFound(host);
        } else {
            addresses = SystemHostAddresses(host);
        }
    }
    // Literals and system results are interleaved too; a list of one family comes back unchanged.
    addresses = InterleaveFamilies(addresses);
    // The cut comes after interleaving, so when both families are present the 16 kept addresses
    // include both.
    if (addresses.size() > kMaxAddresses)
        addresses.resize(kMaxAddresses);
    return addresses;
}

ConnectHooks DeliveryConnectHooks(std::function<void(const QString &line)> log)
{
    ConnectHooks hooks;
    hooks.resolve = ResolveExchanger;
    hooks.check = RefuseSelfAddresses;
    // The log callable is moved into the hooks, which then own it; resolve and check are plain
    // functions.
    hooks.log = std::move(log);
    return hooks;
}

} // namespace qp
