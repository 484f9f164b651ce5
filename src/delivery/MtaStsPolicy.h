// MTA-STS (RFC 8461) texts: the policy file and the _mta-sts TXT record, read
// strictly, and the match of an exchanger name against the policy's patterns.
// Pure functions; any thread.
#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace qp {

struct MtaStsPolicy {
    enum class Mode { Enforce, Testing, None };
    Mode mode = Mode::None;
    QStringList mx;    // lower case, "*." only as a whole first label
    qint64 maxAge = 0; // seconds, at most kMtaStsMaxAge
};

inline constexpr qint64 kMtaStsMaxAge = 31557600; // RFC 8461 section 3.2
inline constexpr qsizetype kMtaStsMaxPolicyBytes = 64 * 1024;

// The policy file (section 3.2): "key: value" lines ending in CR LF or LF;
// version STSv1, mode, max_age and (unless mode none) at least one mx are
// required, the first of a repeated single field counts, unknown fields are
// skipped. Nothing, with *error saying why, for anything else.
std::optional<MtaStsPolicy> ParseMtaStsPolicy(const QByteArray &text, QString *error = nullptr);

// The id of one TXT record "v=STSv1; id=...;" (section 3.1); nothing for a
// record that is not one or is malformed.
std::optional<QByteArray> MtaStsRecordId(const QByteArray &record);
// Of all TXT records of _mta-sts.<domain>: the id when exactly one record
// starts with "v=STSv1" and it is well formed; nothing otherwise.
std::optional<QByteArray> MtaStsIdOf(const QList<QByteArray> &records);

// Section 4.1: a pattern is a name or "*." and a name; the wildcard stands for
// exactly one label. Case and a final dot of the exchanger name do not count.
bool MatchesMxPattern(const QString &exchanger, const QString &pattern);
bool PolicyAllowsExchanger(const MtaStsPolicy &policy, const QString &exchanger);

QString ModeName(MtaStsPolicy::Mode mode);

} // namespace qp
