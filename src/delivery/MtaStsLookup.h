// MTA-STS policy discovery for one recipient domain (RFC 8461 sections 3 and
// 5): the _mta-sts TXT record through the program's own DNS client, the
// policy from https://mta-sts.<domain>/.well-known/mta-sts.txt when the
// record's id is not the cached one, and the cache when the web fails.
// Worker thread of one sender job (blocking: DNS and HTTPS).
#pragma once
#include "delivery/MtaStsPolicy.h"
#include <QString>
#include <functional>
#include <optional>

namespace qp {

// The policy in force for domain, in mode enforce or testing; nothing when
// the domain has none (or mode none, or none could be had and none is
// cached: delivery then goes on as without MTA-STS, section 5). What happened
// goes to log.
std::optional<MtaStsPolicy> MtaStsPolicyFor(const QString &domain,
                                            const std::function<void(const QString &)> &log);

// The HTTPS fetch and its checks (status 200, text/plain, the strict parser):
// the policy and its text, or nothing with *error.
std::optional<MtaStsPolicy> FetchMtaStsPolicy(const QString &domain, QByteArray *text, QString *error);

} // namespace qp
