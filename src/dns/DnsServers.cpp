// DNSServersInUse and its rebuilding: a copy of the configured servers, or the
// nameserver lines of the resolver configuration. Rebuilt on the UI thread; any
// thread takes a snapshot that stays valid for as long as it holds it.
#include "dns/DnsServers.h"

#include "core/Desktop.h"
#include "core/Options.h"
#include "i18n/Translate.h"

#include <QFile>
#include <QMutex>
#include <algorithm>
#include <climits>

namespace qp {

namespace {

QMutex g_lock;
ServerList g_servers = std::make_shared<const QStringList>();
QString g_resolvConfPath;

void replaceServers(QStringList servers)
{
    auto list = std::make_shared<const QStringList>(std::move(servers));
    QMutexLocker locker(&g_lock);
    g_servers = std::move(list);
}

} // namespace

ServerList DNSServersInUse()
{
    QMutexLocker locker(&g_lock);
    return g_servers;
}

QString ResolvConfPath()
{
    QMutexLocker locker(&g_lock);
    return g_resolvConfPath.isEmpty() ? QStringLiteral("/etc/resolv.conf") : g_resolvConfPath;
}

void SetResolvConfPath(const QString &path)
{
    QMutexLocker locker(&g_lock);
    g_resolvConfPath = path;
}

QStringList NameServersOf(const QByteArray &resolvConf)
{
    QStringList servers;
    for (QByteArray line : resolvConf.split('\n')) {
        // resolv.conf(5): "#" or ";" in the first column starts a comment.
        line = line.trimmed();
        if (line.startsWith('#') || line.startsWith(';'))
            continue;
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2 && words[0] == "nameserver")
            servers << QString::fromLatin1(words[1]);
    }
    return servers;
}

void ChooseDNSServers(bool atStartup)
{
    const OptionsSnapshot options = CurrentOptions();
    if (!options->DNSDetection) {
        DiscoverDNSServers();
        return;
    }
    replaceServers(options->DNSServers);
    if (atStartup && options->DNSServers.isEmpty())
        TheDesktop().messageBox(Text(texts::Dialogs001), Text(texts::Dialogs006), Desktop::Icon::Information);
}

void DiscoverDNSServers()
{
    QStringList servers;
    QFile file(ResolvConfPath());
    if (file.open(QIODevice::ReadOnly))
        servers = NameServersOf(file.readAll());
    replaceServers(servers);
    if (!servers.isEmpty())
        return;
    // No server found: the configured list takes over (in memory only, the file
    // changes only when the user accepts the settings), so the dispatcher reports
    // the empty list instead of trying deliveries that cannot succeed.
    UpdateOptions([](TOpciones &o) { o.DNSDetection = true; });
    TheDesktop().messageBox(Text(texts::Dialogs001), Text(texts::Dialogs007), Desktop::Icon::Information);
}

void ReleaseDNSServersInUse()
{
    replaceServers({});
}

int DnsTimeoutMs(const TOpciones &options)
{
    return int(std::clamp<qint64>(qint64(options.DNSTimeout) * 1000, 0, INT_MAX));
}

} // namespace qp
