// LookUpExchangers: the mail exchangers of a recipient's domain, best first, from
// a dotted quad, the per-day cache or the DNS servers in use. Runs on the sender
// job's worker thread; each lookup has its own resolvers and server snapshot.
#include "dns/MxLookup.h"

#include "core/ActivityLog.h"
#include "core/Cp1252.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "dns/DnsResolver.h"
#include "dns/DnsServers.h"
#include "dns/ExchangerCache.h"
#include "i18n/Translate.h"

#include <QCollator>
#include <QLocale>
#include <algorithm>
#include <climits>

namespace qp {

namespace {

// Preference padded to three digits, "=", exchange; sorted as text without
// regard to case, so 0-999 come out in numeric order and ties by name. A name
// that is not a plain host name is dropped with a log line: nothing of it may
// reach a connection, the cache or the log unescaped. A dotted quad is written
// in plain decimal.
QList<const TMXRecord *> MxRecordsOf(const TQueryResult &result)
{
    QList<const TMXRecord *> records;
    for (const auto &record : result.records)
        if (record->type == qtMX)
            if (const auto *mx = dynamic_cast<const TMXRecord *>(record.get()))
                records << mx;
    return records;
}

QStringList exchangersFromReply(const TQueryResult &result, const QString &domain, const QString &prefix,
                                QString *dropped)
{
    QStringList list;
    const QList<const TMXRecord *> records = MxRecordsOf(result);
    for (const TMXRecord *mx : records) {
        if (!IsHostName(mx->exchange)) {
            *dropped = Format(texts::Log125, {EscapeForLog(fromCp1252(mx->exchange))});
            AddLogLine(prefix + *dropped);
            continue;
        }
        list << PadWithZeros(QString::number(mx->preference), 3) + u'=' + NormalizeIP(fromCp1252(mx->exchange));
    }
    QCollator collator(QLocale::system());
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(list.begin(), list.end(),
                     [&](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
    for (QString &entry : list)
        entry = entry.mid(entry.indexOf(u'=') + 1);
    // No exchanger named at all: the domain itself. Every one dropped: none.
    if (list.isEmpty() && records.isEmpty())
        list << domain;
    return list;
}

// RFC 7505: a single MX of preference 0 whose exchanger is the root name.
bool IsNullMx(const TQueryResult &result)
{
    const QList<const TMXRecord *> records = MxRecordsOf(result);
    return records.size() == 1 && records[0]->preference == 0
        && (records[0]->exchange.isEmpty() || records[0]->exchange == ".");
}

// The resolver's text for rcode 3 (NXDOMAIN).
bool IsNameError(const DnsError &error)
{
    return error.message() == QLatin1String("DNS Server Reports Query Name Error");
}

} // namespace

bool LookUpExchangers(const QString &address, int spoolNumber, QStringList &exchangers, QString &errorText,
                      LookupFailure *failure)
{
    LookupFailure ignored;
    LookupFailure &why = failure ? *failure : ignored;
    why = LookupFailure::None;
    errorText.clear();
    exchangers.clear();
    const QString domain = DomainOf(address);
    if (IsValidIP(domain)) {
        exchangers << NormalizeIP(domain);
        return true;
    }

    const QString prefix = u'[' + QString::number(spoolNumber) + QStringLiteral("] ");
    if (ReadExchangerCache(domain, exchangers)) {
        AddLogLine(prefix + Format(texts::Log018, {EscapeForLog(domain)}));
        return true;
    }
    AddLogLine(prefix + Format(texts::Log017, {EscapeForLog(domain)}));

    const ServerList servers = DNSServersInUse();
    why = LookupFailure::Temporary;
    if (servers->isEmpty())
        return false;

    const OptionsSnapshot options = CurrentOptions();
    bool found = false;
    for (qsizetype i = 0; i < servers->size() && !found; ++i) {
        DnsResolver resolver;
        resolver.setReceiveTimeout(DnsTimeoutMs(*options));
        resolver.setQueryRecords({qtMX});
        resolver.setHost(NormalizeIP(servers->at(i)));
        // An attempt is always made, even when MaxRetrys is 0 or less.
        for (int attempt = 1;; ++attempt) {
            exchangers.clear();
            resolver.queryResult().clear();
            try {
                resolver.LookUp(domain);
                if (IsNullMx(resolver.queryResult())) {
                    // The domain accepts no mail: no retry, no other server, no lookup of the domain.
                    errorText = Format(texts::Log132, {EscapeForLog(domain)});
                    AddLogLine(prefix + errorText);
                    why = LookupFailure::NullMx;
                    exchangers.clear();
                    return false;
                }
                if (resolver.queryResult().count() > 0) {
                    QString dropped;
                    exchangers = exchangersFromReply(resolver.queryResult(), domain, prefix, &dropped);
                    if (exchangers.isEmpty()) {
                        // Asking again brings the same names back.
                        errorText = dropped;
                        why = LookupFailure::NoUsableName;
                        return false;
                    }
                    found = true;
                    break;
                }
                errorText = Text(texts::Log005);
                AddLogLine(prefix + errorText);
            } catch (const DnsError &error) {
                errorText = Format(texts::Log007, {EscapeForLog(domain), error.message()});
                AddLogLine(prefix + errorText);
                if (IsNameError(error))
                    why = LookupFailure::NoSuchDomain;
            }
            if (attempt >= options->MaxRetrys)
                break;
            AddLogLine(prefix + Text(texts::Log006));
        }
        if (!found && i + 1 < servers->size())
            AddLogLine(prefix + Format(texts::Log019, {EscapeForLog(servers->at(i + 1))}));
    }

    if (!found) {
        exchangers.clear();
        return false;
    }
    WriteExchangerCache(domain, exchangers);
    why = LookupFailure::None;
    return true;
}

} // namespace qp
