// The per-day MX cache in the settings file's section DNS_DynamicCache: one key
// per domain, valued "date#exchanger#exchanger...". Any thread; every read or
// write of one key is serialized by IniFile. The purge (PurgeExchangerCache) is
// declared with the lookup in MxLookup.h.
#pragma once
#include <QDate>
#include <QLocale>
#include <QString>
#include <QStringList>

namespace qp {

inline const char *const kCacheSection = "DNS_DynamicCache";

// Appends the exchangers of today's entry for domain; false on a miss.
bool ReadExchangerCache(const QString &domain, QStringList &exchangers);
// Writes today's entry for domain, unless a name could change the file's structure.
void WriteExchangerCache(const QString &domain, const QStringList &exchangers);

// Forgets the entry of domain, when there is one: its exchangers all failed,
// or the user asked for a retry, and the next lookup asks DNS again.
void DropExchangerCache(const QString &domain);

// A name safe as a key or value of the settings file: printable ASCII without
// "=", "[", "]", ";", "#", and without a blank at either end.
bool IsCacheableName(const QString &name);
// Today's date in the system's short date format, as the cache writes it, or
// "yyyy-MM-dd" when that format would give anything but printable ASCII.
QString CacheDateText(const QLocale &locale = QLocale::system());
// A date read back in either form; invalid when it cannot be read.
QDate ReadCacheDate(const QString &text, const QLocale &locale = QLocale::system());

} // namespace qp
