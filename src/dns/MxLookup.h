// The MX lookup with its per-day cache in the settings file's DNS_DynamicCache section.
#pragma once
#include <QString>
#include <QStringList>

namespace qp {

// Why a lookup found no exchanger: a failure that may pass (no answer, a server
// failure), a domain that does not exist, or a null MX (RFC 7505).
// Why a lookup failed: a temporary failure may be tried again later; the
// others come back the same (NoUsableName: every exchanger named was dropped).
enum class LookupFailure { None, Temporary, NoSuchDomain, NullMx, NoUsableName };

// Any thread. exchangers comes back in preference order.
bool LookUpExchangers(const QString &address, int spoolNumber, QStringList &exchangers,
                      QString &errorText, LookupFailure *failure = nullptr);
// Orderly end: drops entries of earlier days, at most once a day.
void PurgeExchangerCache();

} // namespace qp
