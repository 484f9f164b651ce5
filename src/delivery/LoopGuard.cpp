// The self-delivery guard. Sender job worker threads; the snapshot is swapped
// whole under its lock.
#include "delivery/LoopGuard.h"
#include "core/ActivityLog.h"
#include "core/TextHelpers.h"
#include "delivery/ExchangerAddresses.h"
#include "delivery/SmtpFailure.h"
#include "i18n/Translate.h"
#include <QMutex>
#include <algorithm>

namespace qp {
namespace {

// Guards only the swap and the copy of g_listener; the snapshot it points to is const once
// published, so readers use it without the lock.
QMutex g_lock;
// Starts empty, so before anything is published IsListenerAddress finds no match and nothing is
// dropped as this program.
std::shared_ptr<const ListenerAddresses> g_listener = std::make_shared<const ListenerAddresses>();

} // namespace

// Strings that are not valid addresses are skipped; the rest are normalized and kept as host-order
// numbers, so an all-invalid list matches nothing.
ListenerAddresses ListenerAddressesOf(const QStringList &dottedQuads, quint16 port)
{
    ListenerAddresses listener;
    listener.port = port;
    for (const QString &address : dottedQuads)
        if (IsValidIP(address))
            listener.addresses << QHostAddress(NormalizeIP(address)).toIPv4Address();
    return listener;
}

void PublishListenerAddresses(const ListenerAddresses &listener)
{
    // The copy is made before locking, so the critical section is a pointer swap; jobs still
    // holding the previous snapshot keep it alive until they drop it.
    auto snapshot = std::make_shared<const ListenerAddresses>(listener);
    QMutexLocker locker(&g_lock);
    g_listener = std::move(snapshot);
}

std::shared_ptr<const ListenerAddresses> ListenerAddressesInUse()
{
    QMutexLocker locker(&g_lock);
    return g_listener;
}

bool IsListenerAddress(const QHostAddress &address, quint16 port, const ListenerAddresses &listener)
{
    if (listener.port != port || listener.addresses.isEmpty())
        return false;
    bool isIPv4 = false;
    quint32 v4 = address.toIPv4Address(&isIPv4);  // IPv4-mapped IPv6 included
    if (!isIPv4) {
        // The listener's ::1 is the twin of its 127.0.0.1, and :: stands for
        // every address, like 0.0.0.0; no other IPv6 address can be this program.
        if (address.isLoopback())
            v4 = 0x7F000001u;
        else if (address == QHostAddress(QHostAddress::AnyIPv6))
            v4 = 0;
        else
            return false;
    }
    return v4 == 0 || listener.addresses.contains(v4);
}

QStringList DropSelfExchangers(const QStringList &exchangers, const ListenerAddresses &listener, quint16 port,
                               const HostAddressOf &addressOf, QStringList *dropped)
{
    // Exchangers come best first, so the walk stops at the first one that is this program: with
    // [a, b, c] and b on the listener, the result is [a] and *dropped gets [b, c]. When none
    // matches, *dropped is left untouched.
    for (qsizetype i = 0; i < exchangers.size(); ++i) {
        const QList<QHostAddress> addresses = addressOf(exchangers[i]);
        const bool self = std::any_of(addresses.begin(), addresses.end(), [&](const QHostAddress &a) {
            return IsListenerAddress(a, port, listener);
        });
        if (!self)
            continue;
        if (dropped)
            *dropped = exchangers.mid(i);
        return exchangers.first(i);
    }
    return exchangers;
}

bool LogSelfExchanger(const QStringList &exchangers, qsizetype index, int spoolNumber, QString *failure)
{
    const QString prefix = QStringLiteral("[%1] ").arg(spoolNumber);
    // The first one dropped is this program; the rest go with it.
    for (qsizetype i = index; i < exchangers.size(); ++i)
        AddLogLine(prefix + Format(i == index ? texts::Log126 : texts::Log128, {EscapeForLog(exchangers[i])}));
    if (index > 0)
        return true;
    *failure = Text(texts::Log127);
    AddLogLine(prefix + *failure);
    return false;
}

bool GuardAgainstSelfDelivery(QStringList &exchangers, int spoolNumber, QString *failure, quint16 port)
{
    // A cached or replied dotted quad in plain decimal before a resolver sees it.
    for (QString &exchanger : exchangers)
        exchanger = NormalizeIP(exchanger);
    const std::shared_ptr<const ListenerAddresses> listener = ListenerAddressesInUse();
    QStringList dropped;
    const QStringList kept = DropSelfExchangers(exchangers, *listener, port, LiteralHostAddresses, &dropped);
    if (dropped.isEmpty())
        return true;
    // The index of the first dropped exchanger equals the count kept; the log reads the full list,
    // so exchangers is cut down only afterwards.
    const bool left = LogSelfExchanger(exchangers, kept.size(), spoolNumber, failure);
    exchangers = kept;
    return left;
}

void RefuseSelfAddresses(const QString &host, const QList<QHostAddress> &addresses, quint16 port)
{
    const std::shared_ptr<const ListenerAddresses> listener = ListenerAddressesInUse();
    for (const QHostAddress &address : addresses)
        if (IsListenerAddress(address, port, *listener))
            throw SelfDeliveryFailure(Format(texts::Log126, {EscapeForLog(host)}));
}

} // namespace qp
