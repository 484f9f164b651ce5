// Every address a connection to an exchanger (or the smarthost) may use, in the
// order it is tried: a literal as it stands, a name through the DNS servers the
// user set (DNSDetection) or else the system resolver, then the families
// interleaved (RFC 8305 section 4). Worker thread of one sender job, or the
// settings dialog's test thread.
#pragma once
#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>

namespace qp {

// Throws SmtpFailure whose text names the host ("Host not found: ...").
QList<QHostAddress> ResolveExchanger(const QString &host);
// The system resolver's addresses of host (RFC 6724 order), or a literal.
QList<QHostAddress> SystemHostAddresses(const QString &host);
// A literal address (dotted quad, IPv6 with or without brackets, "localhost"),
// or nothing for a name.
QList<QHostAddress> LiteralHostAddresses(const QString &host);
// The first address's family first, then the other, then alternating.
QList<QHostAddress> InterleaveFamilies(const QList<QHostAddress> &addresses);

// What the socket asks on the way to a connection: the addresses of a host,
// the check of every one before any is tried, and a word on each that failed
// while another was still to be tried.
struct ConnectHooks {
    std::function<QList<QHostAddress>(const QString &host)> resolve;
    std::function<void(const QString &host, const QList<QHostAddress> &addresses, quint16 port)> check;
    std::function<void(const QString &line)> log;
};
// A delivery's: DNS as the user set it, the loop guard, lines to log.
ConnectHooks DeliveryConnectHooks(std::function<void(const QString &line)> log);

} // namespace qp
