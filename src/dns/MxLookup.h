// The MX lookup with its per-day cache in the settings file's DNS_DynamicCache section.
#pragma once
#include <QString>
#include <QStringList>

namespace qp {

// Any thread. exchangers comes back in preference order.
bool LookUpExchangers(const QString &address, int spoolNumber, QStringList &exchangers,
                      QString &errorText);
// Orderly end: drops entries of earlier days, at most once a day.
void PurgeExchangerCache();

} // namespace qp
