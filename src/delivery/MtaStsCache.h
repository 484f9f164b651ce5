// The MTA-STS policies learnt, one file per recipient domain in the program
// directory's "mta-sts/" (RFC 8461 section 5.1: kept for max_age, across
// restarts). The file name is a digest of the domain, never the domain itself.
// Any thread: each write replaces a whole file by a rename.
#pragma once
#include "delivery/MtaStsPolicy.h"
#include <QByteArray>
#include <QString>
#include <optional>

namespace qp {

struct CachedMtaSts {
    QByteArray id;      // of the TXT record the policy was fetched for
    qint64 expires = 0; // seconds since the epoch
    MtaStsPolicy policy;
};

QString MtaStsCachePath(const QString &domain);
// The domain's policy while now is before its end; the file is read as
// hostile as the web's copy (same parser, own regular file, bounded).
std::optional<CachedMtaSts> CachedMtaStsPolicy(const QString &domain, qint64 now);
// Stores text (an already accepted policy) for its max_age from now; false with *error.
bool StoreMtaStsPolicy(const QString &domain, const QByteArray &id, const QByteArray &text, qint64 now,
                       QString *error = nullptr);

} // namespace qp
