// Sender patterns and the choice of an account by envelope sender.
#include "core/SendingAccounts.h"

namespace qp {
namespace {

// The local part is checked against 64 characters and the domain against 253.
constexpr qsizetype kMaxLocalPart = 64; // RFC 5321 section 4.5.3.1.1
constexpr qsizetype kMaxDomain = 253;

// RFC 5322 atext and the dot: what an unquoted local part is made of.
bool isLocalPartChar(QChar c)
{
    // Only small letters are accepted, since callers pass text already folded by lowerAddress; any
    // character above 127 is refused.
    const char16_t u = c.unicode();
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))
        return true;
    // The dot passes here; its place (not first, not last, not doubled) is checked by
    // SenderPattern.
    return u < 128 && QByteArrayView("!#$%&'*+-/=?^_`{|}~.").contains(char(u));
}

bool isHostName(const QString &domain)
{
    if (domain.isEmpty() || domain.size() > kMaxDomain)
        return false;
    for (const QString &label : domain.split(u'.')) {
        // An empty label refuses "a..org" and a trailing dot such as "example.org."; each label
        // holds at most 63 characters and neither starts nor ends with a hyphen.
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
            return false;
        for (const QChar c : label) {
            const char16_t u = c.unicode();
            if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'))
                return false;
        }
    }
    return true;
}

QString lowerAddress(const QString &address)
{
    // trimmed removes blanks at the ends only; a blank inside is then refused by the character
    // checks.
    QString out = address.trimmed();
    // Only ASCII letters fold: a pattern holds nothing else.
    for (QChar &c : out)
        if (c.unicode() >= 'A' && c.unicode() <= 'Z')
            c = QChar(c.unicode() + 32);
    return out;
}

} // namespace

std::optional<QString> SenderPattern(const QString &text)
{
    const QString pattern = lowerAddress(text);
    const qsizetype at = pattern.indexOf(u'@');
    // Exactly one "@" is allowed.
    if (at < 0 || pattern.indexOf(u'@', at + 1) >= 0)
        return std::nullopt;
    // The local part may be empty, which is how "@domain" passes: "@Example.ORG" gives
    // "@example.org".
    const QString local = pattern.left(at);
    if (local.size() > kMaxLocalPart || local.startsWith(u'.') || local.endsWith(u'.') ||
        local.contains(QLatin1String("..")))
        return std::nullopt;
    for (const QChar c : local)
        if (!isLocalPartChar(c))
            return std::nullopt;
    if (!isHostName(pattern.mid(at + 1)))
        return std::nullopt;
    return pattern;
}

QStringList ParseSenders(const QString &text, QStringList *rejected)
{
    QStringList patterns;
    // SkipEmptyParts drops ",,", but " , " still yields a blank entry, skipped on the next line.
    for (const QString &entry : text.split(u',', Qt::SkipEmptyParts)) {
        if (entry.trimmed().isEmpty())
            continue;
        const std::optional<QString> pattern = SenderPattern(entry);
        if (!pattern) {
            if (rejected)
                rejected->append(entry.trimmed());
        } else if (!patterns.contains(*pattern)) {
            patterns.append(*pattern);
        }
    }
    return patterns;
}

std::optional<TAccount> DefaultAccount(const TOpciones &options)
{
    if (options.SmartHost.isEmpty())
        return std::nullopt;
    TAccount account;
    account.Server = options.SmartHost;
    account.Port = options.SmartHostPort;
    account.Security = options.SmartHostSecurity;
    account.User = options.SmartHostUser;
    account.PasswordFile = options.SmartHostPasswordFile;
    return account;
}

std::optional<TAccount> AccountForSender(const TOpciones &options, const QString &sender)
{
    const QString address = lowerAddress(sender);
    // at > 0 asks for a non-empty local part; an empty sender or "@x.org" goes straight to the
    // default account.
    const qsizetype at = address.lastIndexOf(u'@');
    if (at > 0) {
        // An account without a server is never chosen; patterns are matched as whole strings.
        for (const TAccount &account : options.Accounts)
            if (!account.Server.isEmpty() && account.Senders.contains(address))
                return account;
        const QString domain = address.mid(at);
        for (const TAccount &account : options.Accounts)
            if (!account.Server.isEmpty() && account.Senders.contains(domain))
                return account;
    }
    return DefaultAccount(options);
}

QString AccountLabel(const TAccount &account)
{
    if (!account.Name.isEmpty())
        return account.Name;
    return account.User.isEmpty() ? account.Server : account.User + u'@' + account.Server;
}

bool AccountLogsIn(const TAccount &account)
{
    return !account.Server.isEmpty() && !account.User.isEmpty();
}

} // namespace qp
