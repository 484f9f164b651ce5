// The certificate checks of direct delivery to a domain's MX hosts beyond
// TLSMode: its MTA-STS policy (RFC 8461) for the exchanger list and each
// connection, and DANE (RFC 7672) where a trusted validating resolver vouches
// for the TLSA records, which takes precedence for the certificate (RFC 8461
// section 2). Worker thread of one sender job.
#pragma once
#include "core/Options.h"
#include "delivery/MtaStsPolicy.h"
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace qp {

class SmtpClient;
using LogLine = std::function<void(const QString &)>;

struct DomainSecurity {
    QString domain;
    std::optional<MtaStsPolicy> mtaSts; // enforce or testing
};

// The recipient domain's MTA-STS policy, looked up once per delivery.
DomainSecurity DomainSecurityFor(const QString &domain, const LogLine &log);

// Enforce: exchangers the policy does not list are dropped (each logged);
// testing: each is logged. False, with *failure, when none is left.
bool FilterExchangers(const DomainSecurity &security, QStringList &exchangers, QString *failure,
                      const LogLine &log);

// Sets the client's TLS for its Host after ConfigureRoute. Empty: connect;
// otherwise the failure text and the exchanger is not tried now (deferred).
// *requirement names what demands a verified certificate ("MTA-STS de d"),
// empty when nothing does; TLS failures are reported under it.
QString SecureExchanger(SmtpClient &client, const DomainSecurity &security, const TOpciones &options,
                        const LogLine &log, QString *requirement);

} // namespace qp
