// DNS message codec (RFC 1035 sections 3.3, 4.1): query building and a reply
// reader that stays inside the reply and bounds every loop. Stateless; any thread.
#include "dns/DnsMessage.h"

#include "core/Cp1252.h"

#include <QStringList>
#include <algorithm>

namespace qp {

namespace {

// DNS TYPE codes indexed by the TQueryRecordTypes ordinal: qtA to qtTXT map to 1 to 16, then
// qtSTAR to 255, qtAAAA to 28 and qtTLSA to 52. The enum's order must keep following this table.
const std::uint16_t kTypeCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 255, 28, 52};

// No bounds check is made here; every caller has checked position against the size first. The cast
// makes bytes above 127 read as 128 to 255 rather than as negative chars.
std::uint8_t byteAt(const QByteArray &data, int position)
{
    return std::uint8_t(data[position]);
}

[[noreturn]] void throwPacketSize(int which)
{
    throw DnsError(QStringLiteral("Invalid Packet Size %1").arg(which));
}

[[noreturn]] void throwPastEnd(int position)
{
    throw DnsError(QStringLiteral("Record Runs Past End of Packet at %1").arg(position));
}

std::uint16_t read16(const QByteArray &data, int position)
{
    // Both bytes must lie inside data, so a field that would end past the reply throws instead of
    // reading beyond it.
    if (position < 0 || position + 2 > data.size())
        throwPastEnd(position);
    return std::uint16_t((byteAt(data, position) << 8) | byteAt(data, position + 1));
}

std::uint32_t read32(const QByteArray &data, int position)
{
    // All four bytes are checked up front, so a field that straddles the end reports its own start
    // rather than the start of its second half.
    if (position < 0 || position + 4 > data.size())
        throwPastEnd(position);
    return (std::uint32_t(read16(data, position)) << 16) | read16(data, position + 2);
}

void append16(QByteArray &out, std::uint16_t value)
{
    // Network byte order puts the high byte first: 0x0100 appends 0x01, then 0x00.
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
}

// "%d.%d.%d.%d" of the first four data bytes; empty when fewer are there.
QString addressText(const QByteArray &data)
{
    if (data.size() < 4)
        return {};
    return QStringLiteral("%1.%2.%3.%4")
        .arg(byteAt(data, 0))
        .arg(byteAt(data, 1))
        .arg(byteAt(data, 2))
        .arg(byteAt(data, 3));
}

// Only types with a reader get a subclass. AAAA (28), TLSA (52) and any unknown TYPE get the base
// record, whose ParseData does nothing and keeps only the raw data. CNAME (5) shares the name
// reader with NS and PTR.
std::unique_ptr<TResultRecord> makeRecord(std::uint16_t type)
{
    switch (type) {
    case 1:
        return std::make_unique<TARecord>();
    case 2:
        return std::make_unique<TNSRecord>();
    case 5:
        return std::make_unique<TNAMERecord>();
    case 6:
        return std::make_unique<TSOARecord>();
    case 11:
        return std::make_unique<TWKSRecord>();
    case 12:
        return std::make_unique<TPTRRecord>();
    case 13:
        return std::make_unique<THINFORecord>();
    case 14:
        return std::make_unique<TMINFORecord>();
    case 15:
        return std::make_unique<TMXRecord>();
    case 16:
        return std::make_unique<TTextRecord>();
    default:
        return std::make_unique<TResultRecord>();
    }
}

// These are the texts for RCODE 1 to 5. The TXT and TLSA lookups compare against the RCODE 3 text,
// so changing it changes how a missing name is recognised.
QString rcodeMessage(int rcode)
{
    switch (rcode) {
    case 1:
        return QStringLiteral("DNS Server Reports Query Format Error");
    case 2:
        return QStringLiteral("DNS Server Reports Query Server Error");
    case 3:
        return QStringLiteral("DNS Server Reports Query Name Error");
    case 4:
        return QStringLiteral("DNS Server Reports Query Not Implemented Error");
    case 5:
        return QStringLiteral("DNS Server Reports Query Refused Error");
    default:
        return QStringLiteral("Server Returned Unknown Error");
    }
}

} // namespace

// The UTF-8 copy is kept as a member so that the pointer what() returns lives as long as the
// exception.
DnsError::DnsError(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}

std::uint16_t TypeCode(TQueryRecordTypes type)
{
    return kTypeCodes[type];
}

TQueryRecordTypes RecordTypeOf(std::uint16_t code)
{
    // Codes 1 to 16 line up with the first sixteen enum members, one below the code. Codes 28 and
    // 52 come back as qtA, and only typeCode keeps the real TYPE.
    if (code >= 1 && code <= 16)
        return TQueryRecordTypes(code - 1);
    return qtA;
}

void TResultRecord::ParseData(const QByteArray &, int) {}

void TRDATARecord::ParseData(const QByteArray &, int)
{
    // This reads the copied RDATA, not the reply, so an A record shorter than four bytes gives an
    // empty address.
    ipAddress = addressText(data);
}

void TNAMERecord::ParseData(const QByteArray &reply, int position)
{
    hostName = DecodeName(reply, int(reply.size()), position);
}

void TSOARecord::ParseData(const QByteArray &reply, int position)
{
    // DecodeName moves position past each name, so the five 32-bit fields are read straight after
    // the second name.
    primary = DecodeName(reply, int(reply.size()), position);
    responsiblePerson = DecodeName(reply, int(reply.size()), position);
    serial = read32(reply, position);
    refresh = read32(reply, position + 4);
    retry = read32(reply, position + 8);
    expire = read32(reply, position + 12);
    minimumTtl = read32(reply, position + 16);
}

void TWKSRecord::ParseData(const QByteArray &, int)
{
    ipAddress = addressText(data);
    // Byte 4 is the protocol number; a four-byte record leaves protocol at 0 and an empty bit map.
    if (data.size() >= 5)
        protocol = byteAt(data, 4);
    bitMap = data.mid(5);
}

void TMXRecord::ParseData(const QByteArray &reply, int position)
{
    preference = read16(reply, position);
    position += 2;
    // The root name (a lone zero byte) is a null MX (RFC 7505), not a short packet.
    if (position == reply.size() - 1 && reply[position] == '\0') {
        exchange.clear();
        return;
    }
    exchange = DecodeName(reply, int(reply.size()), position);
}

void TTextRecord::ParseData(const QByteArray &reply, int position)
{
    // Character strings (RFC 1035 section 3.3): a length byte, then the bytes.
    // A length byte with a top bit set is not a length: reading stops there.
    const int end = int(reply.size());
    // Because reply ends with this record, the loop cannot run into the next record. A zero length
    // byte also ends reading, so strings after an empty one are not collected.
    while (position < end) {
        const int length = byteAt(reply, position);
        if (length == 0 || (length & 0xC0) != 0)
            break;
        if (position + 1 + length > end)
            throwPastEnd(position);
        text.append(reply.mid(position + 1, length));
        position += 1 + length;
    }
}

void THINFORecord::ParseData(const QByteArray &reply, int position)
{
    // HINFO data is two character strings, CPU then OS; value() leaves a missing one empty.
    TTextRecord::ParseData(reply, position);
    cpu = text.value(0);
    os = text.value(1);
}

void TMINFORecord::ParseData(const QByteArray &reply, int position)
{
    // MINFO data is two names back to back, and decoding the first moves position to the second.
    responsibleMailbox = DecodeName(reply, int(reply.size()), position);
    errorMailbox = DecodeName(reply, int(reply.size()), position);
}

void TQueryResult::clear()
{
    records.clear();
    questionName.clear();
    questionType = 0;
    questionClass = 0;
}

bool IsHostName(const QByteArray &name)
{
    if (name.isEmpty() || name.size() > 255)
        return false;
    // Only one trailing dot is removed, so "a.b.." keeps an empty last label and fails.
    const QByteArray body = name.endsWith('.') ? name.chopped(1) : name;
    qsizetype label = 0;
    // i runs up to body.size() inclusive, so the last label is closed and checked like the others.
    // "a..b" fails on its empty middle label, and "." fails because its body is empty.
    for (qsizetype i = 0; i <= body.size(); ++i) {
        if (i == body.size() || body[i] == '.') {
            if (label < 1 || label > 63)
                return false;
            label = 0;
            continue;
        }
        const char c = body[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_';
        if (!allowed)
            return false;
        ++label;
    }
    return true;
}

QByteArray EncodeName(const QString &name)
{
    QString text = name;
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    QByteArray out;
    // A name that is empty, or "." once the dot is stripped, gives no labels; it becomes the root
    // name when BuildQuery adds its zero byte.
    if (text.isEmpty())
        return out;
    // Domains come from mail addresses unchecked: an empty label would end the
    // name early and a length above 63 would read as a pointer, so neither is sent.
    for (const QString &label : text.split(QLatin1Char('.'))) {
        const QByteArray bytes = toCp1252(label);
        // The 63 limit is applied to the Cp1252 bytes, the form actually sent, not to the QString
        // length.
        if (bytes.isEmpty() || bytes.size() > 63)
            throw DnsError(QStringLiteral("Invalid Label in Query Name"));
        out.append(char(bytes.size()));
        out.append(bytes);
    }
    return out;
}

QByteArray BuildQuery(const TDNSHeader &header, const TQueryType &records, bool recursive,
                      const QString &name, bool authenticData)
{
    if (records.empty())
        throw DnsError(QStringLiteral("Invalid Query Count %1").arg(0));
    QByteArray query;
    append16(query, header.id);
    // In the flags word RD is 0x0100 and AD is 0x0020; QR, opcode and RCODE stay zero, as a query
    // needs.
    append16(query, std::uint16_t((recursive ? 0x0100 : 0) | (authenticData ? 0x0020 : 0)));
    append16(query, std::uint16_t(records.size()));
    append16(query, 0);
    append16(query, 0);
    append16(query, 0);
    // The set iterates in enum order, so the questions follow TQueryRecordTypes order, not the
    // order the caller inserted them.
    for (TQueryRecordTypes type : records) {
        QString questionName = name;
        if (type == qtPTR && !name.contains(QLatin1String("in-addr"))) {
            QStringList pieces = name.split(QLatin1Char('.'));
            std::reverse(pieces.begin(), pieces.end());
            questionName = pieces.join(QLatin1Char('.')) + QLatin1String(".in-addr.arpa");
        }
        query.append(EncodeName(questionName));
        // The root byte ends the name, then QTYPE and QCLASS 1 (IN) follow.
        query.append('\0');
        append16(query, TypeCode(type));
        append16(query, 1);
    }
    return query;
}

QByteArray DecodeName(const QByteArray &data, int length, int &position)
{
    // length is clipped to data's size, so a larger length from the caller cannot reach past data.
    length = std::min(length, int(data.size()));
    QByteArray result;
    int pos = position;
    // resume records where reading goes on after the first pointer only. Later pointers in the
    // chain leave it alone, because position must end just after the name where it began.
    int resume = -1;
    int pointers = 0;
    for (;;) {
        // RFC 1035 section 4.1.4: two top bits set mark a pointer to an earlier name.
        while (pos >= 0 && pos < length && (byteAt(data, pos) & 0xC0) == 0xC0) {
            if (pos + 1 >= length)
                throwPacketSize(2);
            if (++pointers > kMaxNamePointers)
                throw DnsError(QStringLiteral("Name Pointer Loop at %1").arg(position));
            if (resume < 0)
                resume = pos + 2;
            pos = ((byteAt(data, pos) & 0x3F) << 8) | byteAt(data, pos + 1);
        }
        // After any pointers, pos must leave room for a label byte and one more byte. A pointer
        // that lands past the end, or on the last byte, throws.
        if (pos < 0 || pos > length - 2)
            throwPacketSize(2);
        // Lengths 64 to 191 are taken as plain lengths.
        const int labelLength = byteAt(data, pos);
        if (labelLength != 0) {
            if (pos + 1 + labelLength > length)
                throwPacketSize(3);
            result.append(data.constData() + pos + 1, labelLength);
            pos += 1 + labelLength;
        }
        result.append('.');
        // Running out of usable bytes also ends the name, even without a root label.
        if (pos >= length - 1 || byteAt(data, pos) == 0)
            break;
    }
    result.chop(1);
    position = resume >= 0 ? resume : pos + 1;
    return result;
}

bool IsTruncatedReply(const QByteArray &reply, const TDNSHeader &header)
{
    // The ID and TC (0x0200) are read only once four bytes are present. A reply carrying another
    // ID is never taken as truncated.
    return reply.size() >= 4 && read16(reply, 0) == header.id && (read16(reply, 2) & 0x0200) != 0;
}

bool CheckReply(const QByteArray &reply, TDNSHeader &header, int queryLength)
{
    // The receiver returns an empty reply on time-out, so a reply of four bytes or fewer is
    // reported as TimedOut.
    if (reply.size() <= 4)
        throw DnsError(QStringLiteral("TimedOut"));
    if (read16(reply, 0) != header.id)
        throw DnsError(QStringLiteral("Invalid Header Id %1").arg(header.id));
    // QR, opcode, AA and RA are not examined; TC is the resolver's (IsTruncatedReply).
    header.flags = read16(reply, 2);
    // RCODE is checked before the size. header.flags is already stored when this throws, so
    // callers can still read the AD bit of a failed reply.
    if (const int rcode = header.flags & 0x000F; rcode != 0)
        throw DnsError(rcodeMessage(rcode));
    if (reply.size() < 12)
        throw DnsError(QStringLiteral("Received Packet is too small. Less than 12 bytes %1").arg(29));
    // A reply repeats the question, so it cannot be shorter than the query that was sent.
    if (reply.size() < queryLength)
        throw DnsError(QStringLiteral("Received Packet is too small. Less than 12 bytes %1").arg(30));
    header.qdCount = read16(reply, 4);
    header.anCount = read16(reply, 6);
    header.nsCount = read16(reply, 8);
    header.arCount = read16(reply, 10);
    const std::uint16_t total = std::uint16_t(header.anCount + header.nsCount + header.arCount);
    // False makes ReadReply skip ReadRecords. That happens when no records are counted, or when
    // the reply is a bare 12-byte header.
    return total != 0 && reply.size() != 12;
}

void ReadRecords(const QByteArray &reply, const TDNSHeader &header, TQueryResult &result)
{
    result.clear();
    const int length = int(reply.size());
    // The question starts right after the 12-byte header.
    int position = 12;
    // Exactly one question is skipped, whatever QDCOUNT says.
    result.questionName = DecodeName(reply, length, position);
    result.questionType = read16(reply, position);
    result.questionClass = read16(reply, position + 2);
    position += 4;

    const int total = std::uint16_t(header.anCount + header.nsCount + header.arCount);
    // Answer, authority and additional records are read in one run. Each record header after the
    // owner name is TYPE, CLASS, TTL and RDLENGTH: ten bytes.
    for (int i = 0; i < total; ++i) {
        QByteArray owner = DecodeName(reply, length, position);
        const std::uint16_t type = read16(reply, position);
        const std::uint16_t recordClass = read16(reply, position + 2);
        const std::uint32_t ttl = read32(reply, position + 4);
        const std::uint16_t dataLength = read16(reply, position + 8);
        const int dataStart = position + 10;
        // RDATA must fit inside the reply before anything is stored.
        if (dataStart + dataLength > length)
            throwPastEnd(dataStart);

        auto record = makeRecord(type);
        record->type = RecordTypeOf(type);
        record->typeCode = type;
        record->recordClass = recordClass;
        record->name = std::move(owner);
        record->ttl = ttl;
        record->data = reply.mid(dataStart, dataLength);
        record->dataLength = dataLength;
        // Names in the data may point back into the reply, never past this record.
        record->ParseData(reply.left(dataStart + dataLength), dataStart);
        result.records.push_back(std::move(record));
        // The next record starts after RDLENGTH bytes, whatever ParseData consumed.
        position = dataStart + dataLength;
    }
}

void ReadReply(const QByteArray &reply, TDNSHeader &header, int queryLength, TQueryResult &result)
{
    // When CheckReply finds no records, ReadRecords is not called, and result keeps whatever it
    // held before.
    if (CheckReply(reply, header, queryLength))
        ReadRecords(reply, header, result);
}

} // namespace qp
