// TXT and TLSA lookups (MTA-STS, DANE) through the DNS servers in use with the
// program's own resolver, with whether a validating server vouched for the
// answer (the AD bit), and the checked readers of their record data. Any
// thread; each lookup has its own resolvers.
#pragma once
#include "dns/DnsMessage.h"
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qp {

struct RecordSet {
    enum class Outcome {
        Found,     // at least one record of the type for the name
        NoRecords, // NOERROR without one, or the name does not exist
        Failed,    // no server answered, or each one failed (SERVFAIL, refused, time-out)
    };
    Outcome outcome = Outcome::Failed;
    bool authenticated = false; // AD set in the reply that decided
    QList<QByteArray> data;     // record data, reply order (a CNAME chain from the name followed)
    QString error;              // Failed: the last server's failure
};

// Asks the servers in order until one gives an answer (records or none);
// AD is asked for. port: 53 in production, a scripted peer's in tests.
RecordSet LookUpRecords(const QString &name, TQueryRecordTypes type, const QStringList &servers,
                        int timeoutMs, quint16 port = 53);

// The records of one reply for name and the TYPE typeCode, class IN: owned
// by name or by a name a CNAME chain from it leads to (a few steps at most).
QList<const TResultRecord *> RecordsForName(const TQueryResult &result, const QString &name, int typeCode);

// The character strings of a TXT record's data joined into one (RFC 8461
// section 3.1, RFC 7208 section 3.3); nothing when a string runs past the end.
std::optional<QByteArray> JoinedTxt(const QByteArray &data);

// One TLSA record (RFC 6698 section 2.1).
struct TlsaRecord {
    quint8 usage = 0;        // 2 DANE-TA, 3 DANE-EE (RFC 7218 names)
    quint8 selector = 0;     // 0 whole certificate, 1 public key
    quint8 matchingType = 0; // 0 exact, 1 SHA-256, 2 SHA-512
    QByteArray association;
    bool operator==(const TlsaRecord &) const = default;
};
// Nothing for data shorter than the three fields and one byte of association.
std::optional<TlsaRecord> ParseTlsa(const QByteArray &data);
// The records SMTP may use (RFC 7672 section 3.1): DANE-TA and DANE-EE, the
// known selectors and matching types, and digests of their proper length.
bool IsUsableTlsa(const TlsaRecord &record);

} // namespace qp
