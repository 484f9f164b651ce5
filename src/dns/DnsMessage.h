// DNS message codec (RFC 1035): builds the query and reads a reply into records.
// Socket-free and stateless; any thread. Failures are thrown as DnsError and
// caught inside the DNS subsystem.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <vector>

namespace qp {

// A resolver failure; message() is the text the MX lookup logs.
class DnsError : public std::exception {
public:
    explicit DnsError(QString message);
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// Record types that can be asked for, in ordinal order.
enum TQueryRecordTypes {
    qtA,
    qtNS,
    qtMD,
    qtMF,
    qtName,
    qtSOA,
    qtMB,
    qtMG,
    qtMR,
    qtNull,
    qtWKS,
    qtPTR,
    qtHINFO,
    qtMINFO,
    qtMX,
    qtTXT,
    qtSTAR,
    qtAAAA, // asked for exchanger addresses (RFC 3596); read back as a plain record
    qtTLSA  // DANE (RFC 6698); read back as a plain record
};
using TQueryType = std::set<TQueryRecordTypes>;

std::uint16_t TypeCode(TQueryRecordTypes type);
// The member for TYPE 1 to 16; any other TYPE keeps qtA.
TQueryRecordTypes RecordTypeOf(std::uint16_t code);

struct TDNSHeader {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint16_t qdCount = 0;
    std::uint16_t anCount = 0;
    std::uint16_t nsCount = 0;
    std::uint16_t arCount = 0;
};

// One resource record as read from a reply. Names are the reply's bytes, unchanged.
class TResultRecord {
public:
    virtual ~TResultRecord() = default;
    // reply ends right after this record's data; position is where the data starts.
    virtual void ParseData(const QByteArray &reply, int position);

    TQueryRecordTypes type = qtA;
    std::uint16_t typeCode = 0; // the record's TYPE as sent
    std::uint16_t recordClass = 0;
    QByteArray name;
    std::uint32_t ttl = 0;
    QByteArray data;
    std::uint16_t dataLength = 0;
};

class TRDATARecord : public TResultRecord {
public:
    void ParseData(const QByteArray &reply, int position) override;
    QString ipAddress;
};
class TARecord : public TRDATARecord {};

class TNAMERecord : public TResultRecord {
public:
    void ParseData(const QByteArray &reply, int position) override;
    QByteArray hostName;
};
class TNSRecord : public TNAMERecord {};
class TPTRRecord : public TNAMERecord {};

class TSOARecord : public TResultRecord {
public:
    void ParseData(const QByteArray &reply, int position) override;
    QByteArray primary;
    QByteArray responsiblePerson;
    std::uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimumTtl = 0;
};

class TWKSRecord : public TResultRecord {
public:
    void ParseData(const QByteArray &reply, int position) override;
    QString ipAddress;
    std::uint8_t protocol = 0;
    QByteArray bitMap;
};

class TMXRecord : public TResultRecord {
public:
    void ParseData(const QByteArray &reply, int position) override;
    std::uint16_t preference = 0;
    QByteArray exchange;
};

class TTextRecord : public TResultRecord {
public:
    void ParseData(const QByteArray &reply, int position) override;
    QList<QByteArray> text;
};

class THINFORecord : public TTextRecord {
public:
    void ParseData(const QByteArray &reply, int position) override;
    QByteArray cpu;
    QByteArray os;
};

class TMINFORecord : public TResultRecord {
public:
    void ParseData(const QByteArray &reply, int position) override;
    QByteArray responsibleMailbox;
    QByteArray errorMailbox;
};

struct TQueryResult {
    std::vector<std::unique_ptr<TResultRecord>> records; // reply order, all sections
    QByteArray questionName;
    std::uint16_t questionType = 0;
    std::uint16_t questionClass = 0;

    void clear();
    int count() const { return int(records.size()); }
    const TResultRecord &at(int index) const { return *records[std::size_t(index)]; }
};

// Most pointers followed while decoding one name; a longer chain is a loop.
inline constexpr int kMaxNamePointers = 128;

// A plain host name: letters, digits, "-", "_" and "." only, at most 255
// octets, every label 1 to 63 octets (one trailing "." allowed).
bool IsHostName(const QByteArray &name);

// The labels of name, each as a length byte and its bytes; no root byte.
QByteArray EncodeName(const QString &name);
// The query for name: one question per member of records, in ordinal order.
// authenticData sets AD, asking a validating server to say whether the answer
// was validated (RFC 6840 section 5.7).
QByteArray BuildQuery(const TDNSHeader &header, const TQueryType &records, bool recursive,
                      const QString &name, bool authenticData = false);
// Decodes the name at position within the first length bytes of data, following
// pointers; position moves past the name.
QByteArray DecodeName(const QByteArray &data, int length, int &position);
// True when reply answers the query of header (same ID) with TC set: it was cut
// to fit a datagram and must be asked again over TCP (RFC 1035 section 4.2.2).
bool IsTruncatedReply(const QByteArray &reply, const TDNSHeader &header);
// Checks ID, RCODE and size, and stores flags and counts in header. False when
// the reply holds no record to read.
bool CheckReply(const QByteArray &reply, TDNSHeader &header, int queryLength);
// Empties result and reads the question and every record of the three sections.
void ReadRecords(const QByteArray &reply, const TDNSHeader &header, TQueryResult &result);
// The whole reading of one received datagram, as the resolver does it.
void ReadReply(const QByteArray &reply, TDNSHeader &header, int queryLength, TQueryResult &result);

} // namespace qp
