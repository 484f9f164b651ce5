// Strict readers of the MTA-STS policy and TXT record. Any thread.
#include "delivery/MtaStsPolicy.h"
#include "dns/DnsMessage.h"
#include <algorithm>
#include <cctype>

namespace qp {
namespace {

// One to 32 characters, the first a letter; a key with a blank before its colon, such as "mode ",
// fails here.
bool IsFieldName(const QByteArray &name)
{
    // sts-policy-field-name = ALPHA *31(ALPHA / DIGIT / "_" / "-" / ".")
    if (name.isEmpty() || name.size() > 32 || !std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

// Printable ASCII and blanks only: no control byte, nothing above 126.
bool IsFieldValue(const QByteArray &value)
{
    // Bytes at or above 0x80 are negative as char and fail the first test; DEL (0x7F) fails the
    // second. Tab is the only control byte allowed.
    for (const char c : value)
        if ((c < 0x20 && c != '\t') || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

// "mx.example.com" or "*.example.com": host name labels, no empty one.
bool IsMxPattern(const QByteArray &pattern)
{
    // A wildcard is stripped only as the whole first label; the rest must be a host name without a
    // final dot.
    const QByteArray name = pattern.startsWith("*.") ? pattern.mid(2) : pattern;
    return !name.endsWith('.') && IsHostName(name);
}

std::optional<MtaStsPolicy> Fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

QByteArray WithoutFinalDot(QByteArray name)
{
    if (name.endsWith('.'))
        name.chop(1);
    return name;
}

} // namespace

std::optional<MtaStsPolicy> ParseMtaStsPolicy(const QByteArray &text, QString *error)
{
    if (text.size() > kMtaStsMaxPolicyBytes)
        return Fail(error, QStringLiteral("policy longer than %1 bytes").arg(kMtaStsMaxPolicyBytes));
    MtaStsPolicy policy;
    bool haveVersion = false, haveMode = false, haveMaxAge = false;
    // Splitting on LF and chopping a trailing CR accepts both LF and CR LF line ends; a blank line
    // inside the text has no colon and fails.
    QList<QByteArray> lines = text.split('\n');
    // The last line may end the text without a line break; an empty end is no line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            return Fail(error, QStringLiteral("line %1 is no \"key: value\" field").arg(i + 1));
        const QByteArray key = line.left(colon);
        // The key is taken exactly as it stands before the colon; only the value is trimmed.
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!IsFieldName(key) || !IsFieldValue(value))
            return Fail(error, QStringLiteral("line %1 is malformed").arg(i + 1));
        if (key == "version") {
            // A repeated version, mode or max_age is skipped before any check, so the first one
            // wins even if a later one is malformed.
            if (haveVersion)
                continue;
            if (value != "STSv1")
                return Fail(error, QStringLiteral("version is not STSv1"));
            haveVersion = true;
        } else if (key == "mode") {
            if (haveMode)
                continue;
            if (value == "enforce")
                policy.mode = MtaStsPolicy::Mode::Enforce;
            else if (value == "testing")
                policy.mode = MtaStsPolicy::Mode::Testing;
            else if (value == "none")
                policy.mode = MtaStsPolicy::Mode::None;
            else
                return Fail(error, QStringLiteral("unknown mode"));
            haveMode = true;
        } else if (key == "max_age") {
            if (haveMaxAge)
                continue;
            bool ok = false;
            const qint64 age = value.toLongLong(&ok);
            // Only 1 to 10 decimal digits pass: "+5" and "-1" fail even though toLongLong would
            // read them.
            const bool digits =
                !value.isEmpty() && value.size() <= 10 &&
                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || !ok || age > kMtaStsMaxAge)
                return Fail(error,
                            QStringLiteral("max_age is not a number of seconds up to %1").arg(kMtaStsMaxAge));
            policy.maxAge = age;
            haveMaxAge = true;
        } else if (key == "mx") {
            const QByteArray pattern = value.toLower();
            if (!IsMxPattern(pattern))
                return Fail(error, QStringLiteral("line %1: not an MX pattern").arg(i + 1));
            // Every mx line is kept, duplicates included; keys the code does not know pass the
            // syntax check and are ignored.
            policy.mx << QString::fromLatin1(pattern);
        }
    }
    if (!haveVersion || !haveMode || !haveMaxAge)
        return Fail(error, QStringLiteral("version, mode or max_age missing"));
    // A policy in mode none may list no mx; enforce and testing need at least one pattern.
    if (policy.mode != MtaStsPolicy::Mode::None && policy.mx.isEmpty())
        return Fail(error, QStringLiteral("no mx field"));
    return policy;
}

std::optional<QByteArray> MtaStsRecordId(const QByteArray &record)
{
    // sts-text-record = sts-version 1*(sts-field-delim sts-field) [sts-field-delim]
    const QList<QByteArray> fields = record.split(';');
    // The version field must be exactly "v=STSv1", with no blanks; "v=STSv1" alone has no id and
    // yields nothing.
    if (fields.isEmpty() || fields.first() != "v=STSv1")
        return std::nullopt;
    std::optional<QByteArray> id;
    for (qsizetype i = 1; i < fields.size(); ++i) {
        // Blanks around a field are spaces and tabs only (sts-field-delim).
        if (!IsFieldValue(fields[i]))
            return std::nullopt;
        const QByteArray field = fields[i].trimmed();
        // "v=STSv1; id=abc123;" gives abc123, while "v=STSv1;; id=abc123" fails at its empty
        // middle field.
        if (field.isEmpty()) {
            // Only the final delimiter may have nothing after it.
            if (i == fields.size() - 1)
                continue;
            return std::nullopt;
        }
        const qsizetype equals = field.indexOf('=');
        if (equals <= 0)
            return std::nullopt;
        const QByteArray key = field.left(equals);
        const QByteArray value = field.mid(equals + 1);
        if (key != "id")
            continue;
        // sts-id = 1*32(ALPHA / DIGIT)
        const bool alnum = std::all_of(value.begin(), value.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0;
        });
        // A second id field makes the record unreadable rather than picking one.
        if (value.isEmpty() || value.size() > 32 || !alnum || id)
            return std::nullopt;
        id = value;
    }
    return id;
}

std::optional<QByteArray> MtaStsIdOf(const QList<QByteArray> &records)
{
    std::optional<QByteArray> id;
    int versioned = 0;
    for (const QByteArray &record : records) {
        // The count uses a prefix test, so a string such as "v=STSv10" counts as a record and then
        // fails MtaStsRecordId; two or more records yield nothing even if all but one are
        // malformed.
        if (!record.startsWith("v=STSv1"))
            continue;
        ++versioned;
        id = MtaStsRecordId(record);
    }
    if (versioned != 1)
        return std::nullopt;
    return id;
}

bool MatchesMxPattern(const QString &exchanger, const QString &pattern)
{
    // Both sides are lowercased and the exchanger's final dot dropped, as names from DNS may end
    // in one.
    const QByteArray name = WithoutFinalDot(exchanger.toLatin1().toLower());
    const QByteArray wanted = pattern.toLatin1().toLower();
    if (!wanted.startsWith("*."))
        return name == wanted;
    // The wildcard drops exactly the first label: "mx1.example.com" against "*.example.com" gives
    // dot 3 and "example.com", a match; "example.com" gives "com", no match; a leading dot gives
    // dot 0, no match.
    const qsizetype dot = name.indexOf('.');
    // The wildcard is one whole label: "*.example.com" is not "example.com" nor "a.b.example.com".
    return dot > 0 && name.mid(dot + 1) == wanted.mid(2);
}

bool PolicyAllowsExchanger(const MtaStsPolicy &policy, const QString &exchanger)
{
    return std::any_of(policy.mx.begin(), policy.mx.end(),
                       [&](const QString &pattern) { return MatchesMxPattern(exchanger, pattern); });
}

QString ModeName(MtaStsPolicy::Mode mode)
{
    switch (mode) {
    case MtaStsPolicy::Mode::Enforce:
        return QStringLiteral("enforce");
    case MtaStsPolicy::Mode::Testing:
        return QStringLiteral("testing");
    case MtaStsPolicy::Mode::None:
        break;
    }
    // Mode None, and any value outside the enum, falls through to "none".
    return QStringLiteral("none");
}

} // namespace qp
