// TXT and TLSA lookups and their record readers. Worker thread of the sender
// job that asks.
#include "dns/DnsRecords.h"
#include "core/TextHelpers.h"
#include "dns/DnsResolver.h"
#include <QSet>

namespace qp {
namespace {

constexpr int kTypeCname = 5;
// This is the AD bit in the header's flags word.
constexpr std::uint16_t kFlagAuthenticData = 0x0020;
// It must equal the RCODE 3 text the reply reader throws, because the match is made on the message
// text.
const char *const kNameError = "DNS Server Reports Query Name Error";
// A CNAME chain longer than this is a loop or an abuse; its end is not followed.
constexpr int kMaxCnameSteps = 8;

// Names are compared without a trailing dot and in lower case, so "Example.COM." matches
// "example.com".
QByteArray Canonical(QByteArray name)
{
    if (name.endsWith('.'))
        name.chop(1);
    return name.toLower();
}

} // namespace

QList<const TResultRecord *> RecordsForName(const TQueryResult &result, const QString &name, int typeCode)
{
    QSet<QByteArray> names{Canonical(name.toLatin1())};
    // Each pass adds the targets of CNAMEs owned by any name already in the set, and stops once a
    // pass adds nothing. One pass can add several links: records "a CNAME b" then "b CNAME c", in
    // that order, add both b and c.
    for (int step = 0; step < kMaxCnameSteps; ++step) {
        const qsizetype before = names.size();
        for (const auto &record : result.records)
            if (record->typeCode == kTypeCname && record->recordClass == 1 &&
                names.contains(Canonical(record->name)))
                if (const auto *alias = dynamic_cast<const TNAMERecord *>(record.get()))
                    names.insert(Canonical(alias->hostName));
        if (names.size() == before)
            break;
    }
    QList<const TResultRecord *> found;
    // Only class IN records of the asked TYPE are collected, in reply order, whichever accepted
    // name owns them.
    for (const auto &record : result.records)
        if (record->typeCode == typeCode && record->recordClass == 1 &&
            names.contains(Canonical(record->name)))
            found << record.get();
    return found;
}

RecordSet LookUpRecords(const QString &name, TQueryRecordTypes type, const QStringList &servers,
                        int timeoutMs, quint16 port)
{
    RecordSet out;
    // An empty servers list ends as Failed with this text, since the loop never runs.
    out.error = QStringLiteral("TimedOut");
    for (const QString &server : servers) {
        // Each server gets a fresh resolver, with its own socket and query ID.
        DnsResolver resolver(port);
        resolver.setHost(NormalizeIP(server));
        resolver.setReceiveTimeout(timeoutMs);
        resolver.setQueryRecords({type});
        resolver.setAuthenticData(true);
        try {
            resolver.LookUp(name);
        } catch (const DnsError &error) {
            // RCODE 3: the name does not exist; no other server is asked.
            if (error.message() == QLatin1String(kNameError)) {
                out.outcome = RecordSet::Outcome::NoRecords;
                // The flags were stored before the RCODE check threw, so the NXDOMAIN reply's AD
                // bit is still read.
                out.authenticated = (resolver.header().flags & kFlagAuthenticData) != 0;
                out.error.clear();
                return out;
            }
            out.error = error.message();
            // Any other failure moves on to the next server, and error keeps the last server's
            // text.
            continue;
        }
        out.authenticated = (resolver.header().flags & kFlagAuthenticData) != 0;
        out.error.clear();
        for (const TResultRecord *record : RecordsForName(resolver.queryResult(), name, TypeCode(type)))
            out.data << record->data;
        // An answer with no matching record still ends the search, and the remaining servers are
        // not asked.
        out.outcome = out.data.isEmpty() ? RecordSet::Outcome::NoRecords : RecordSet::Outcome::Found;
        return out;
    }
    out.outcome = RecordSet::Outcome::Failed;
    return out;
}

std::optional<QByteArray> JoinedTxt(const QByteArray &data)
{
    QByteArray joined;
    qsizetype position = 0;
    // For example, "\x03abc\x02de" joins to "abcde". Empty data gives an empty array rather than
    // nothing, and zero-length strings add nothing.
    while (position < data.size()) {
        const qsizetype length = quint8(data[position]);
        if (position + 1 + length > data.size())
            return std::nullopt;
        joined += data.mid(position + 1, length);
        position += 1 + length;
    }
    return joined;
}

std::optional<TlsaRecord> ParseTlsa(const QByteArray &data)
{
    if (data.size() < 4)
        return std::nullopt;
    TlsaRecord record;
    record.usage = quint8(data[0]);
    record.selector = quint8(data[1]);
    record.matchingType = quint8(data[2]);
    // The association is everything after the three one-byte fields: at least one byte, given the
    // size check.
    record.association = data.mid(3);
    return record;
}

bool IsUsableTlsa(const TlsaRecord &record)
{
    // PKIX-TA(0) and PKIX-EE(1) are not for SMTP (RFC 7672 section 3.1.3).
    if (record.usage != 2 && record.usage != 3)
        return false;
    if (record.selector > 1)
        return false;
    switch (record.matchingType) {
    case 0:
        return true;
    case 1:
        // SHA-256 digests must be 32 bytes and SHA-512 digests 64; an exact match (type 0) accepts
        // any length.
        return record.association.size() == 32;
    case 2:
        return record.association.size() == 64;
    default:
        return false;
    }
}

} // namespace qp
