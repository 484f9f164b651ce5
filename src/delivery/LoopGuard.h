// The guard against delivering to ourselves (RFC 5321 section 5.1): an
// exchanger that is this program's own listener would take the message back
// and send it out again without end. The listener's addresses reach the guard
// as a snapshot published once it is bound; sender jobs read it on their threads.
#pragma once
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace qp {

// Exchangers are reached on this port.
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

// Whether a connection to address:port reaches this program: an address the
// listener is bound to (an IPv4-mapped one too), the unspecified address (every
// address), or ::1 as the twin of 127.0.0.1, while the listener is on port.
bool IsListenerAddress(const QHostAddress &address, quint16 port, const ListenerAddresses &listener);

// The addresses of host that can be told without asking anyone (literals and
// "localhost"); names are checked where they are resolved, at the connection.
using HostAddressOf = std::function<QList<QHostAddress>(const QString &host)>;

// The exchangers, best first, that are not this program: the first one that
// is (any of its addresses, on port) is dropped with every one after it,
// which all have the same or a higher preference number. *dropped gets the
// names dropped.
QStringList DropSelfExchangers(const QStringList &exchangers, const ListenerAddresses &listener, quint16 port,
                               const HostAddressOf &addressOf, QStringList *dropped);

// The guard as a sender job uses it before its first connection: drops from
// exchangers those whose literal address is this program, logs each one
// dropped with the job's "[n] " prefix, and returns false with *failure set
// (and logged) when none is left, so the message goes back to its sender.
bool GuardAgainstSelfDelivery(QStringList &exchangers, int spoolNumber, QString *failure, quint16 port);
// Logs the exchanger at index as this program and the ones after it as dropped
// with it; when it was the first, also the failure, returned in *failure.
// True when an exchanger before it is left.
bool LogSelfExchanger(const QStringList &exchangers, qsizetype index, int spoolNumber, QString *failure);

// The check of the connection step, on every address resolved for host before
// any is tried: throws SelfDeliveryFailure when one of them is this program.
void RefuseSelfAddresses(const QString &host, const QList<QHostAddress> &addresses, quint16 port);

} // namespace qp
