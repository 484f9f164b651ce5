// The DNS servers in use: the configured ones, or the machine's own from
// /etc/resolv.conf. Replaced whole on the UI thread; lookups keep the snapshot
// they started with.
#pragma once
#include "core/Options.h"
#include <QStringList>
#include <memory>

namespace qp {

using ServerList = std::shared_ptr<const QStringList>;

ServerList DNSServersInUse(); // never null
// The options' DNSTimeout in milliseconds, for every lookup of delivery.
int DnsTimeoutMs(const TOpciones &options);
void ChooseDNSServers(bool atStartup);
void DiscoverDNSServers();
void ReleaseDNSServersInUse();

// The resolver configuration read by discovery; tests point it at a file of their own.
QString ResolvConfPath();
void SetResolvConfPath(const QString &path); // empty: back to /etc/resolv.conf
// The "nameserver" addresses of a resolver configuration text, in order.
QStringList NameServersOf(const QByteArray &resolvConf);

} // namespace qp
