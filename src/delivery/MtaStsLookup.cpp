// MTA-STS discovery, fetch and cache use. Worker thread of one sender job.
#include "delivery/MtaStsLookup.h"
#include "core/Clock.h"
#include "core/HttpsRequest.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "delivery/MtaStsCache.h"
#include "dns/DnsRecords.h"
#include "dns/DnsServers.h"
#include "dns/HostAddresses.h"
#include "i18n/Translate.h"
#include <algorithm>

namespace qp {
namespace {

// A recipient domain worth asking: a host name of ASCII labels with a dot,
// so no hostile name reaches a URL, a query or a file.
bool IsPolicyDomain(const QString &domain)
{
    // The Latin-1 round trip fails for any character beyond Latin-1, and a final dot or a single
    // label is refused.
    const QByteArray bytes = domain.toLatin1();
    return QString::fromLatin1(bytes) == domain && IsHostName(bytes) && !bytes.endsWith('.') &&
           bytes.contains('.');
}

} // namespace

std::optional<MtaStsPolicy> FetchMtaStsPolicy(const QString &domain, QByteArray *text, QString *error)
{
    const OptionsSnapshot options = CurrentOptions();
    const QString host = QStringLiteral("mta-sts.") + domain;
    HttpsRequest request;
    request.url = QUrl(QStringLiteral("https://%1/.well-known/mta-sts.txt").arg(host));
    request.accept = "text/plain";
    request.maxBytes = kMtaStsMaxPolicyBytes;
    // Timeout is taken as seconds, raised to at least 10, and turned into milliseconds.
    request.timeoutMs = std::max(options->Timeout, 10) * 1000;
    // The policy host's addresses come from the program's own DNS client.
    try {
        const HostLookup found = LookUpHostAddresses(host, *DNSServersInUse(), DnsTimeoutMs(*options));
        // IPv6 addresses are listed before IPv4 ones; *error and *text must not be null, as they
        // are written without a check.
        request.addresses = found.ipv6 + found.ipv4;
    } catch (const DnsError &failure) {
        *error = host + QStringLiteral(": ") + failure.message();
        return std::nullopt;
    }
    if (request.addresses.isEmpty()) {
        *error = host + QStringLiteral(": no address");
        return std::nullopt;
    }
    const HttpsReply reply = SendHttpsRequest(request);
    if (!reply.error.isEmpty()) {
        *error = reply.error;
        return std::nullopt;
    }
    // Section 3.3: a redirect is not followed; only 200 with text/plain counts.
    if (reply.status != 200) {
        *error = QStringLiteral("HTTP status %1").arg(reply.status);
        return std::nullopt;
    }
    if (reply.contentType != "text/plain") {
        *error = QStringLiteral("Content-Type \"%1\" is not text/plain")
                     .arg(QString::fromLatin1(reply.contentType));
        return std::nullopt;
    }
    // *text is set only when the parser accepts the body.
    std::optional<MtaStsPolicy> policy = ParseMtaStsPolicy(reply.body, error);
    if (policy)
        *text = reply.body;
    return policy;
}

std::optional<MtaStsPolicy> MtaStsPolicyFor(const QString &domain,
                                            const std::function<void(const QString &)> &log)
{
    if (!IsPolicyDomain(domain))
        return std::nullopt;
    // The lowercased name is used for the TXT query, the fetch and the cache, so case never splits
    // a domain's records.
    const QString name = domain.toLower();
    const qint64 now = Now().toSecsSinceEpoch();
    const OptionsSnapshot options = CurrentOptions();
    const RecordSet txt =
        LookUpRecords(QStringLiteral("_mta-sts.") + name, qtTXT, *DNSServersInUse(), DnsTimeoutMs(*options));
    QList<QByteArray> records;
    for (const QByteArray &data : txt.data)
        if (const std::optional<QByteArray> joined = JoinedTxt(data))
            records << *joined;
    // MtaStsIdOf yields an id only when exactly one TXT string begins with "v=STSv1" and that
    // record is well formed.
    const std::optional<QByteArray> id = MtaStsIdOf(records);
    const std::optional<CachedMtaSts> cached = CachedMtaStsPolicy(name, now);
    const auto inForce = [](const MtaStsPolicy &policy) {
        // Mode none is a published policy but gives nothing in force, so delivery proceeds as
        // without MTA-STS.
        return policy.mode == MtaStsPolicy::Mode::None ? std::nullopt : std::optional<MtaStsPolicy>(policy);
    };
    // No record (or none readable): a cached policy holds until it ends (section 5.1).
    if (!id || (cached && cached->id == *id))
        return cached ? inForce(cached->policy) : std::nullopt;
    QByteArray text;
    QString error;
    if (const std::optional<MtaStsPolicy> fetched = FetchMtaStsPolicy(name, &text, &error)) {
        QString storeError;
        // A store failure is only logged; the fetched policy still applies to this delivery.
        if (!StoreMtaStsPolicy(name, *id, text, now, &storeError))
            log(Format(texts::Log404, {name, storeError}));
        return inForce(*fetched);
    }
    // The fetch failed, but a cached policy with an older id is still within its max_age, so it
    // holds.
    if (cached) {
        log(Format(texts::Log402, {name, EscapeForLog(error)}));
        return inForce(cached->policy);
    }
    log(Format(texts::Log403, {name, EscapeForLog(error)}));
    return std::nullopt;
}

} // namespace qp
