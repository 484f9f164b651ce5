// The per-day MX cache in the settings file, and its purge at the orderly end.
// Any thread; IniFile serializes each access to the file.
#include "dns/ExchangerCache.h"

#include "core/Clock.h"
#include "core/IniFile.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "dns/MxLookup.h"

#include <cstdlib>

namespace qp {

namespace {

const QString kLastCachePurge = QStringLiteral("LastCachePurge");
constexpr int kMaxCacheValue = 2047;

} // namespace

bool IsCacheableName(const QString &name)
{
    if (name.isEmpty() || name.front() == u' ' || name.back() == u' ')
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 32 || c.unicode() > 126)
            return false;
        if (c == u'=' || c == u'[' || c == u']' || c == u';' || c == u'#')
            return false;
    }
    return true;
}

QString CacheDateText(const QLocale &locale)
{
    const QDate today = Now().date();
    const QString text = locale.toString(today, QLocale::ShortFormat);
    // Digits of other scripts would reach the Windows-1252 file as "?": such
    // a locale gets a plain ASCII day instead.
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E || c == u'#')
            return today.toString(Qt::ISODate);
    return text;
}

QDate ReadCacheDate(const QString &text, const QLocale &locale)
{
    const QDate plain = QDate::fromString(text, Qt::ISODate);
    if (plain.isValid() && text.size() == 10)
        return plain;
    const QString format = locale.dateFormat(QLocale::ShortFormat);
    QDate date = locale.toDate(text, format);
    // Qt reads a two-digit year as 19yy; short formats such as "d/M/yy" would
    // then never give today. Take the year of that century nearest to today.
    if (date.isValid() && format.contains(QLatin1String("yy")) && !format.contains(QLatin1String("yyyy"))) {
        const int shift = (Now().date().year() - date.year() + 50) / 100 * 100;
        date = QDate(date.year() + shift, date.month(), date.day());
    }
    return date;
}

bool ReadExchangerCache(const QString &domain, QStringList &exchangers)
{
    // A name that could not have been written is not looked for either.
    if (!IsCacheableName(domain))
        return false;
    const QString value = IniFile(SettingsPath()).readString(QLatin1String(kCacheSection), domain);
    if (value.isEmpty())
        return false;
    int position = 1;
    const QDate date = ReadCacheDate(NextToken(value, position, QStringLiteral("#")));
    if (!date.isValid() || std::abs(date.daysTo(Now().date())) >= 1)
        return false;
    // An entry with a date but no exchanger was never written by us: a miss.
    if (position == 0)
        return false;
    while (position != 0) {
        const QString exchanger = NextToken(value, position, QStringLiteral("#"));
        if (!exchanger.isEmpty())
            exchangers << exchanger;
    }
    return true;
}

void WriteExchangerCache(const QString &domain, const QStringList &exchangers)
{
    if (!IsCacheableName(domain))
        return;
    QString value = CacheDateText();
    for (const QString &exchanger : exchangers) {
        if (!IsCacheableName(exchanger))
            return;
        value += u'#' + exchanger;
    }
    // The settings file gives back at most 2047 characters of a value: a longer
    // entry would come back with its last exchanger cut, so it is not kept.
    if (value.size() > kMaxCacheValue)
        return;
    // A cache that cannot be written only costs a query next time.
    IniFile(SettingsPath()).writeString(QLatin1String(kCacheSection), domain, value);
}

void DropExchangerCache(const QString &domain)
{
    if (!IsCacheableName(domain))
        return;
    IniFile ini(SettingsPath());
    // No rewrite of the settings file for an entry that is not there.
    if (ini.readString(QLatin1String(kCacheSection), domain).isEmpty())
        return;
    ini.deleteKey(QLatin1String(kCacheSection), domain);
}

void PurgeExchangerCache()
{
    const IniFile ini(SettingsPath());
    IniEdit edit(SettingsPath());
    const QDate today = Now().date();
    const QString todayText = CacheDateText();
    if (ini.readString(QLatin1String(kConfigSection), kLastCachePurge) != todayText) {
        for (const auto &[key, value] : ini.readSection(QLatin1String(kCacheSection))) {
            const qsizetype hash = value.indexOf(u'#');
            if (hash >= 0 && ReadCacheDate(value.left(hash)) != today)
                edit.deleteKey(QLatin1String(kCacheSection), key);
        }
    }
    // One rewrite of the file for the whole purge; a file that cannot be
    // written is left as it is.
    edit.writeString(QLatin1String(kConfigSection), kLastCachePurge, todayText);
    edit.commit();
}

} // namespace qp
