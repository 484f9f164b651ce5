// EHLO name choice. Pure functions; any thread.
#include "delivery/HeloName.h"
#include "core/TextHelpers.h"
#include <QHostAddress>
#include <QStringList>

namespace qp {
namespace {

bool IsDomainName(const QString &name)
{
    // 253 characters is the longest whole name allowed; the label limit of 63 is checked below.
    if (name.size() > 253)
        return false;
    const QStringList labels = name.split(QLatin1Char('.'));
    // A dotless name such as "mailhost" has one label and is refused; a trailing dot, as in
    // "example.org.", leaves an empty last label, which is also refused.
    if (labels.size() < 2)
        return false;
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) ||
            label.endsWith(QLatin1Char('-')))
            return false;
        // The unicode() bound keeps out non-ASCII letters that isLetterOrNumber would accept; an
        // underscore fails as well.
        for (const QChar c : label)
            if (!(c.unicode() < 128 && (c.isLetterOrNumber() || c == QLatin1Char('-'))))
                return false;
    }
    return true;
}

bool IsAddressLiteral(const QString &name)
{
    if (!name.startsWith(QLatin1Char('[')) || !name.endsWith(QLatin1Char(']')))
        return false;
    const QString inside = name.mid(1, name.size() - 2);
    // An IPv6 literal must carry the "IPv6:" prefix; "[::1]" without it reaches the IPv4 branch,
    // where the protocol test refuses it.
    if (inside.startsWith(QLatin1String("IPv6:"), Qt::CaseInsensitive)) {
        QHostAddress address;
        return address.setAddress(inside.mid(5)) && address.protocol() == QAbstractSocket::IPv6Protocol;
    }
    QHostAddress address;
    // An IPv4 literal must satisfy both QHostAddress and IsValidIP.
    return address.setAddress(inside) && address.protocol() == QAbstractSocket::IPv4Protocol &&
           IsValidIP(inside);
}

} // namespace

bool IsUsableHeloName(const QString &name)
{
    return IsDomainName(name) || IsAddressLiteral(name);
}

HeloChoice ChooseHeloName(const QString &configured, const QByteArray &sender)
{
    HeloChoice choice;
    if (!configured.isEmpty()) {
        if (IsUsableHeloName(configured)) {
            choice.name = configured;
            return choice;
        }
        // An unusable configured name is flagged and then passed over in favour of the sender's
        // domain.
        choice.configuredIgnored = true;
    }
    const qsizetype at = sender.lastIndexOf('@');
    if (at >= 0) {
        const QString domain = QString::fromLatin1(sender.sliced(at + 1));
        if (IsUsableHeloName(domain))
            choice.name = domain;
    }
    return choice;
}

QString FallbackHeloName(const QString &machineName, const QString &localAddress)
{
    if (IsDomainName(machineName))
        return machineName;
    QHostAddress address(localAddress.isEmpty() ? QStringLiteral("127.0.0.1") : localAddress);
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[IPv6:%1]").arg(address.toString());
    return QStringLiteral("[%1]").arg(address.toString());
}

} // namespace qp
