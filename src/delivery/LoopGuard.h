// The guard against delivering to ourselves (RFC 5321 section 5.1): an
// exchanger that is this program's own listener would take the message back
// and send it out again without end. The listener's addresses reach the guard
// as a snapshot published once it is bound; sender jobs read it on their threads.
#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace qp {

// Exchangers are always reached on this port.
inline constexpr quint16 kExchangerPort = 25;

struct ListenerAddresses {
    QList<quint32> addresses; // IPv4, host order
    quint16 port = 0;
};

// The snapshot of a listener bound to these dotted quads on port.
ListenerAddresses ListenerAddressesOf(const QStringList &dottedQuads, quint16 port);
// Start-up, once the listener is bound; an empty list when it is not.
void PublishListenerAddresses(const ListenerAddresses &listener);
std::shared_ptr<const ListenerAddresses> ListenerAddressesInUse();

// The IPv4 address a connection to host would reach (host order), or none
// when it cannot be told: a dotted quad in plain decimal, "localhost" as the
// SMTP client reads it, any other name through the system resolver.
using HostAddressOf = std::function<std::optional<quint32>(const QString &host)>;
std::optional<quint32> SystemHostAddress(const QString &host);

// The exchangers, best first, that are not this program: the first one that
// is (an address the listener is bound to, or 0.0.0.0, while the listener is
// on the exchangers' port) is dropped with every one after it, which all have
// the same or a higher preference number. *dropped gets the names dropped.
QStringList DropSelfExchangers(const QStringList &exchangers, const ListenerAddresses &listener,
                               const HostAddressOf &addressOf, QStringList *dropped);

// The guard as a sender job uses it: drops from exchangers, logs each one
// dropped with the job's "[n] " prefix, and returns false with *failure set
// (and logged) when none is left, so the message goes back to its sender.
bool GuardAgainstSelfDelivery(QStringList &exchangers, int spoolNumber, QString *failure);

} // namespace qp
