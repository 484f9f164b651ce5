// MTA-STS and DANE for the MX path. Worker thread of one sender job.
#include "delivery/ExchangerSecurity.h"
#include "core/TextHelpers.h"
#include "delivery/ExchangerAddresses.h"
#include "delivery/MtaStsLookup.h"
#include "delivery/SmtpClient.h"
#include "dns/DnsRecords.h"
#include "dns/DnsServers.h"
#include "i18n/Translate.h"

namespace qp {
namespace {

// Active: usable TLSA records were added to the client. Unusable: authenticated records were
// found, but none could be used. Failed: the TLSA lookup failed for a name whose address answer
// was authenticated. NotApplicable: DANE has no say.
enum class DaneState { NotApplicable, Active, Unusable, Failed };

// RFC 7672 section 2.2: TLSA records of _port._tcp.<host> count only with AD
// from the resolver the user trusts; a lookup that fails for a name the
// resolver calls signed may hide records an attacker suppressed, so it defers.
DaneState LookUpDane(SmtpClient &client, const TOpciones &options, QString *error)
{
    // DANE needs DNSSECTrusted and a host name; a literal host has no TLSA owner name to query.
    if (!options.DNSSECTrusted || !LiteralHostAddresses(client.Host).isEmpty() ||
        !IsHostName(client.Host.toLatin1()))
        return DaneState::NotApplicable;
    const QStringList servers = *DNSServersInUse();
    // Port first, then host: port 25 on mx.example.org queries "_25._tcp.mx.example.org".
    const QString name = QStringLiteral("_%1._tcp.%2").arg(client.Port).arg(client.Host);
    const RecordSet tlsa = LookUpRecords(name, qtTLSA, servers, DnsTimeoutMs(options));
    if (tlsa.outcome == RecordSet::Outcome::Failed) {
        // This A query is made only to see whether the resolver vouches for the host's zone; its
        // authenticated flag alone decides between deferring and going on without DANE.
        const RecordSet address = LookUpRecords(client.Host, qtA, servers, DnsTimeoutMs(options));
        *error = tlsa.error;
        return address.outcome != RecordSet::Outcome::Failed && address.authenticated
                   ? DaneState::Failed
                   : DaneState::NotApplicable;
    }
    // Unauthenticated records, or none at all, are treated as if there were no TLSA records.
    if (tlsa.outcome != RecordSet::Outcome::Found || !tlsa.authenticated)
        return DaneState::NotApplicable;
    // Records that fail to parse, or that IsUsableTlsa rejects, are skipped; the rest are appended
    // to client.Tlsa.
    for (const QByteArray &data : tlsa.data)
        if (const std::optional<TlsaRecord> record = ParseTlsa(data); record && IsUsableTlsa(*record))
            client.Tlsa << *record;
    return client.Tlsa.isEmpty() ? DaneState::Unusable : DaneState::Active;
}

} // namespace

DomainSecurity DomainSecurityFor(const QString &domain, const LogLine &log)
{
    DomainSecurity security;
    // The domain is lowercased once, so the policy lookup and every log line use the same form.
    security.domain = domain.toLower();
    security.mtaSts = MtaStsPolicyFor(security.domain, log);
    if (security.mtaSts)
        log(Format(texts::Log400, {security.domain, ModeName(security.mtaSts->mode)}));
    return security;
}

bool FilterExchangers(const DomainSecurity &security, QStringList &exchangers, QString *failure,
                      const LogLine &log)
{
    // Without a policy the list is left untouched and the result is true.
    if (!security.mtaSts)
        return true;
    const bool enforce = security.mtaSts->mode == MtaStsPolicy::Mode::Enforce;
    QStringList kept;
    for (const QString &exchanger : exchangers) {
        if (PolicyAllowsExchanger(*security.mtaSts, exchanger)) {
            kept << exchanger;
            continue;
        }
        log(Format(enforce ? texts::Log401 : texts::Log406, {security.domain, EscapeForLog(exchanger)}));
        // In testing mode a rejected exchanger is logged but kept, so only enforce can shrink the
        // list; the kept ones stay in their original order.
        if (!enforce)
            kept << exchanger;
    }
    exchangers = kept;
    if (!kept.isEmpty())
        return true;
    *failure = Format(texts::Log405, {security.domain});
    return false;
}

QString SecureExchanger(SmtpClient &client, const DomainSecurity &security, const TOpciones &options,
                        const LogLine &log, QString *requirement)
{
    requirement->clear();
    const QString host = EscapeForLog(client.Host);
    QString error;
    // DANE is consulted first, and its Active, Unusable and Failed cases return before MTA-STS is
    // looked at.
    switch (LookUpDane(client, options, &error)) {
    case DaneState::Failed:
        return Format(texts::Log409, {host, EscapeForLog(error)});
    case DaneState::Active:
        log(Format(texts::Log408, {host}));
        // TLS is required here, while VerifyCertificate is left as the route set it.
        client.Tls = SmtpClient::TlsPolicy::Required;
        *requirement = Format(texts::Log412, {host});
        return {};
    case DaneState::Unusable:
        // Section 2.2: TLS still required, the certificate taken as it is.
        log(Format(texts::Log414, {host}));
        // *requirement stays empty (it was cleared on entry), so a TLS failure here is not
        // reported under a requirement.
        client.Tls = SmtpClient::TlsPolicy::Required;
        return {};
    case DaneState::NotApplicable:
        break;
    }
    // Enforce requires TLS and a verified certificate, whatever TLSMode says.
    if (security.mtaSts && security.mtaSts->mode == MtaStsPolicy::Mode::Enforce) {
        client.Tls = SmtpClient::TlsPolicy::Required;
        client.VerifyCertificate = true;
        *requirement = Format(texts::Log411, {security.domain});
        return {};
    }
    if (security.mtaSts) {
        // Testing: delivered as TLSMode says; what enforce would refuse is logged.
        const auto onTls = client.OnTls;
        // The previous callback is captured by value and called first, so whatever ConfigureRoute
        // installed still runs; each lambda holds its own copies of the log, domain and host.
        client.OnTls = [onTls, log, domain = security.domain, host](const TlsSession &session) {
            if (onTls)
                onTls(session);
            if (!session.verified)
                log(Format(texts::Log407, {domain, host, QStringLiteral("certificate not verified")}));
        };
        const auto onFallback = client.OnTlsFallback;
        client.OnTlsFallback = [onFallback, log, domain = security.domain, host](const QString &failure) {
            if (onFallback)
                onFallback(failure);
            log(Format(texts::Log407, {domain, host, ReplyForLog(failure)}));
        };
    }
    // With no policy asking for it, a requirement is named only when the route itself already
    // demands a verified certificate over TLS.
    if (client.VerifyCertificate && client.Tls == SmtpClient::TlsPolicy::Required)
        *requirement = Format(texts::Log413, {host});
    return {};
}

} // namespace qp
