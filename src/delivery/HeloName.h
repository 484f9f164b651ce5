// The name this relay gives in EHLO and HELO: never a dotless name, which
// receivers that check it refuse (RFC 5321 section 4.1.4 asks for the fully
// qualified domain name or, lacking one, an address literal). Pure functions;
// any thread.
#pragma once
#include <QByteArray>
#include <QString>

namespace qp {

// A domain name with at least one dot (letters, digits and hyphens in labels
// of 1 to 63 characters), or an address literal "[192.0.2.1]" / "[IPv6:...]".
bool IsUsableHeloName(const QString &name);

struct HeloChoice {
    QString name;                   // empty: the client chooses once connected
    bool configuredIgnored = false; // HeloName was set but is not a usable name
};
// The configured HeloName when usable, else the sender's domain when usable.
HeloChoice ChooseHeloName(const QString &configured, const QByteArray &sender);
// Without either: the machine's name when it has a dot, else the address
// literal of the connection's local address (127.0.0.1 when it is unknown).
QString FallbackHeloName(const QString &machineName, const QString &localAddress);

} // namespace qp
