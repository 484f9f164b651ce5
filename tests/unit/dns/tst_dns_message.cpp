// Table tests of the DNS message codec over hand-made queries and replies.
// Single-threaded, no sockets.
#include "dns/DnsMessage.h"

#include <QTest>

using namespace qp;

namespace {

// Writes the low 16 bits of value as two bytes, high byte first, as DNS sends every 16-bit field;
// for example 0x8180 becomes 81 80, and 0xC00C becomes C0 0C.
QByteArray u16(int value)
{
    QByteArray out;
    out.append(char((value >> 8) & 0xFF));
    out.append(char(value & 0xFF));
    return out;
}

// Four bytes, high half first, built from two u16 calls; for example 7200 (0x00001C20) becomes 00
// 00 1C 20.
QByteArray u32(quint32 value)
{
    return u16(int(value >> 16)) + u16(int(value & 0xFFFF));
}

// The fixed 12-byte DNS header: ID, flags, then the question, answer, authority and additional
// counts, each in two bytes.
QByteArray header(int id, int flags, int qd, int an, int ns, int ar)
{
    return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// Labels of a dotted name and the root byte.
QByteArray name(const QByteArray &dotted)
{
    // Each label gets its length byte in front, so "a.bc" gives 01 'a' 02 'b' 'c' 00, which is 6
    // bytes. An empty name gives only the root byte. A trailing dot would add one more zero-length
    // label before the root, so callers pass names without one.
    QByteArray out;
    if (!dotted.isEmpty())
        for (const QByteArray &label : dotted.split('.'))
            out += char(label.size()) + label;
    return out + '\0';
}

// Setting both top bits marks a compression pointer. Offset 12 gives C0 0C, the first byte after
// the header, where the question name starts.
QByteArray pointer(int offset)
{
    return u16(0xC000 | offset);
}

// The name, then QTYPE and QCLASS 1 (IN); the default type 15 is MX. For "example.com" this is 13
// + 4 = 17 bytes.
QByteArray question(const QByteArray &dotted, int type = 15)
{
    return name(dotted) + u16(type) + u16(1);
}

// The owner is taken as raw bytes, so callers pass either a pointer or an encoded name. RDLENGTH
// is computed from data, so only the data itself can be made malformed here.
QByteArray rr(const QByteArray &owner, int type, const QByteArray &data, quint32 ttl = 3600)
{
    return owner + u16(type) + u16(1) + u32(ttl) + u16(int(data.size())) + data;
}

// describe indexes this array by r.type, so its order must follow the ordinals of the record types
// (qtMX at index 14), and every type read must be below 17.
const char *const kMembers[] = {"qtA",     "qtNS",    "qtMD", "qtMF",   "qtName", "qtSOA",
                                "qtMB",    "qtMG",    "qtMR", "qtNull", "qtWKS",  "qtPTR",
                                "qtHINFO", "qtMINFO", "qtMX", "qtTXT",  "qtSTAR"};

// One line per record: member, owner, then the fields its class read.
QString describe(const TResultRecord &r)
{
    // The line starts with the member name and the owner. The casts below then add the fields of
    // whichever record class matched. A record of a class the chain does not name prints only its
    // data length.
    QString line = QString::fromLatin1(kMembers[r.type]) + u' ' + QString::fromLatin1(r.name);
    if (auto *mx = dynamic_cast<const TMXRecord *>(&r))
        return line + QStringLiteral(" %1 %2").arg(mx->preference).arg(QString::fromLatin1(mx->exchange));
    // The two-string arg fills %1 and %2 at once; the five chained numeric args fill %3 to %7 in
    // order.
    if (auto *soa = dynamic_cast<const TSOARecord *>(&r))
        return line + QStringLiteral(" %1 %2 %3 %4 %5 %6 %7")
                          .arg(QString::fromLatin1(soa->primary), QString::fromLatin1(soa->responsiblePerson))
                          .arg(soa->serial)
                          .arg(soa->refresh)
                          .arg(soa->retry)
                          .arg(soa->expire)
                          .arg(soa->minimumTtl);
    if (auto *a = dynamic_cast<const TRDATARecord *>(&r))
        return line + u' ' + a->ipAddress;
    if (auto *n = dynamic_cast<const TNAMERecord *>(&r))
        return line + u' ' + QString::fromLatin1(n->hostName);
    if (auto *h = dynamic_cast<const THINFORecord *>(&r))
        return line +
               QStringLiteral(" cpu=%1 os=%2").arg(QString::fromLatin1(h->cpu), QString::fromLatin1(h->os));
    // TXT strings are joined with '|', so two strings print as "one|two" and the table can show
    // where one string ends.
    if (auto *t = dynamic_cast<const TTextRecord *>(&r))
        return line + u' ' + QString::fromLatin1(t->text.join('|'));
    return line + QStringLiteral(" len=%1").arg(r.dataLength);
}

QStringList describeAll(const TQueryResult &result)
{
    QStringList lines;
    for (int i = 0; i < result.count(); ++i)
        lines << describe(result.at(i));
    return lines;
}

// 0x1234 is 4660, the number the ID-mismatch error below reports: it names the expected ID, not
// the one received.
const int kId = 0x1234;
// The query for example.com MX is 12 + 13 + 4 bytes long.
const int kQueryLength = 29;
// With the 12-byte header this makes the 29-byte query, so answer records in the replies below
// start at offset 29.
const QByteArray kQuestion = question("example.com");

} // namespace

// Each check is a QTest data-driven slot; its _data companion fills the table rows that QFETCH
// reads.
class TestDnsMessage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void buildsQuery_data();
    void buildsQuery();
    void refusesQuery_data();
    void refusesQuery();
    void decodesName_data();
    void decodesName();
    void readsReply_data();
    void readsReply();
    void keepsRecordsReadBeforeAFailure();
    void storesFlagsAndCounts();
    void judgesHostNames_data();
    void judgesHostNames();
};

void TestDnsMessage::buildsQuery_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QList<int>>("types");
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<QByteArray>("expected");

    // Given as literal hex so that at least one expected query does not depend on the helpers
    // above. A 12-byte header plus a 10-byte question makes the 22 bytes.
    const QByteArray aBc = QByteArray::fromHex("123401000001000000000000016102626300000F0001");
    QTest::newRow("a.bc MX is 22 bytes") << "a.bc" << QList<int>{qtMX} << true << aBc;
    QTest::newRow("trailing dot changes nothing") << "a.bc." << QList<int>{qtMX} << true << aBc;
    // Flags 0 here against 0x0100 in the other rows shows that recursive sets only the RD bit. The
    // labels keep their case.
    QTest::newRow("recursion off, case kept")
        << "Mx.Example" << QList<int>{qtMX} << false << header(kId, 0, 1, 0, 0, 0) + question("Mx.Example");
    // MX is listed first, yet qtA (TYPE 1) is asked before qtMX (TYPE 15), and QDCOUNT becomes 2.
    QTest::newRow("questions in ordinal order")
        << "a.bc" << QList<int>{qtMX, qtA} << true
        << header(kId, 0x0100, 2, 0, 0, 0) + question("a.bc", 1) + question("a.bc", 15);
    // The four octets are reversed and in-addr.arpa is appended; the question type becomes 12. A
    // name already ending in in-addr.arpa is passed through as it is.
    QTest::newRow("PTR of a dotted address is reversed")
        << "10.1.2.3" << QList<int>{qtPTR} << true
        << header(kId, 0x0100, 1, 0, 0, 0) + question("3.2.1.10.in-addr.arpa", 12);
    QTest::newRow("PTR of an in-addr name is kept")
        << "3.2.1.10.in-addr.arpa" << QList<int>{qtPTR} << true
        << header(kId, 0x0100, 1, 0, 0, 0) + question("3.2.1.10.in-addr.arpa", 12);
    QTest::newRow("STAR asks TYPE 255")
        << "a.bc" << QList<int>{qtSTAR} << true << header(kId, 0x0100, 1, 0, 0, 0) + question("a.bc", 255);
}

void TestDnsMessage::buildsQuery()
{
    QFETCH(QString, name);
    QFETCH(QList<int>, types);
    QFETCH(bool, recursive);
    QFETCH(QByteArray, expected);
    TQueryType records;
    // The set is filled from plain ints by a cast, so a row can list types in any order.
    for (int t : types)
        records.insert(TQueryRecordTypes(t));
    TDNSHeader h;
    h.id = kId;
    // Comparing hex text makes a failing row print both queries readably.
    QCOMPARE(BuildQuery(h, records, recursive, name).toHex(), expected.toHex());
}

void TestDnsMessage::refusesQuery_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("noTypes");
    QTest::addColumn<QString>("error");
    QTest::newRow("no record type") << "a.bc" << true << "Invalid Query Count 0";
    QTest::newRow("empty label") << "a..bc" << false << "Invalid Label in Query Name";
    QTest::newRow("leading dot") << ".a.bc" << false << "Invalid Label in Query Name";
    // 64 characters is one more than the 63 a DNS label may hold.
    QTest::newRow("label of 64") << QString(64, u'x') + ".bc" << false << "Invalid Label in Query Name";
}

void TestDnsMessage::refusesQuery()
{
    QFETCH(QString, name);
    QFETCH(bool, noTypes);
    QFETCH(QString, error);
    TDNSHeader h;
    try {
        // With noTypes the set is empty, and the error reports a query count of 0.
        BuildQuery(h, noTypes ? TQueryType{} : TQueryType{qtMX}, true, name);
        QFAIL("no error");
    } catch (const DnsError &e) {
        QCOMPARE(e.message(), error);
    }
}

void TestDnsMessage::decodesName_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("start");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("after"); // -1: fails
    QTest::addColumn<QString>("error");

    // 1+2 + 1+7 + 1+3 + 1 = 16 bytes, so the position after this name is 16.
    const QByteArray labels = name("mx.example.com"); // 16 bytes
    QTest::newRow("plain name, position past the zero byte")
        << labels + "xx" << 0 << QByteArray("mx.example.com") << 16 << "";
    QTest::newRow("root name inside the data") << QByteArray("\0xx", 3) << 0 << QByteArray() << 1 << "";
    // The labels occupy 0..15, and "\x04mail" occupies 16..20. The pointer at 21 jumps to offset
    // 3, where "example.com" begins. The position ends at 23, just past the pointer's two bytes,
    // not past the name it reached.
    QTest::newRow("pointer resumes after its two bytes")
        << labels + name("mail").chopped(1) + pointer(3) + "zz" << 16 << QByteArray("mail.example.com") << 23
        << "";
    // Four bytes and no root byte: reaching the end of the data ends the name. The position moves
    // to 5, as if a root byte had been read.
    QTest::newRow("name ends at the end of the data") << QByteArray("\x01"
                                                                    "a\x01"
                                                                    "b",
                                                                    4)
                                                      << 0 << QByteArray("a.b") << 5 << "";
    // 70 has only the 0x40 bit of the top two set, so it is read as a label length, not a pointer.
    // The position is 1 + 70 + 1 = 72.
    QTest::newRow("length 64-191 is a plain length")
        << QByteArray(1, char(70)) + QByteArray(70, 'q') + QByteArray(2, '\0') << 0 << QByteArray(70, 'q')
        << 72 << "";
    // A length byte in the last position is refused even when it is zero, unlike the root byte in
    // the "root name inside the data" row.
    QTest::newRow("length byte on the last byte") << QByteArray("\x01"
                                                                "a\x00",
                                                                3)
                                                  << 2 << QByteArray() << -1 << "Invalid Packet Size 2";
    QTest::newRow("pointer cut by the end") << QByteArray("\x01"
                                                          "a\xC0",
                                                          3)
                                            << 2 << QByteArray() << -1 << "Invalid Packet Size 2";
    // C0 40 points at offset 64 of a 4-byte buffer.
    QTest::newRow("pointer past the data")
        << QByteArray("\xC0\x40\x00\x00", 4) << 0 << QByteArray() << -1 << "Invalid Packet Size 2";
    QTest::newRow("label past the end") << QByteArray("\x05"
                                                      "ab\x00",
                                                      4)
                                        << 0 << QByteArray() << -1 << "Invalid Packet Size 3";
    // The pointer at 2 targets offset 2. The error names the offset the loop returns to.
    QTest::newRow("pointer to itself")
        << QByteArray("\x00\x00\xC0\x02\x00", 5) << 2 << QByteArray() << -1 << "Name Pointer Loop at 2";
    // The pointer at 2 jumps to 4, "b" is read, and the pointer at 6 jumps back to 0, closing the
    // ring at offset 0.
    QTest::newRow("two pointers in a ring") << QByteArray("\x01"
                                                          "a\xC0\x04\x01"
                                                          "b\xC0\x00\x00",
                                                          9)
                                            << 0 << QByteArray() << -1 << "Name Pointer Loop at 0";
}

void TestDnsMessage::decodesName()
{
    QFETCH(QByteArray, data);
    QFETCH(int, start);
    QFETCH(QByteArray, expected);
    QFETCH(int, after);
    QFETCH(QString, error);
    // DecodeName advances position by reference; the rows check where it stops.
    int position = start;
    try {
        const QByteArray decoded = DecodeName(data, int(data.size()), position);
        // A row that expects an error fails here if nothing was thrown. Rows that succeed skip the
        // catch.
        QVERIFY2(after >= 0, "no error");
        QCOMPARE(decoded, expected);
        QCOMPARE(position, after);
    } catch (const DnsError &e) {
        QCOMPARE(e.message(), error);
    }
}

void TestDnsMessage::readsReply_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("queryLength");
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<QString>("error");

    // QR, RD and RA set, RCODE 0. The error rows change only the low four bits.
    const int ok = 0x8180;
    const QByteArray owner = pointer(12);
    // Exchanges compressed against the question name at offset 12.
    const QByteArray twoMx = header(kId, ok, 1, 2, 0, 0) + kQuestion +
                             rr(owner, 15, u16(10) + QByteArray("\x03mx1") + pointer(12)) +
                             rr(owner, 15, u16(20) + QByteArray("\x03mx2") + pointer(12));
    QTest::newRow("two MX with compressed exchanges")
        << twoMx << kQueryLength
        << QStringList{"qtMX example.com 10 mx1.example.com", "qtMX example.com 20 mx2.example.com"} << "";
    // mid(12) reuses the body of twoMx under a header that differs only in the 0x0200 (TC) bit.
    QTest::newRow("TC bit is read like any reply")
        << header(kId, ok | 0x0200, 1, 2, 0, 0) + twoMx.mid(12) << kQueryLength
        << QStringList{"qtMX example.com 10 mx1.example.com", "qtMX example.com 20 mx2.example.com"} << "";
    // A null MX (RFC 7505): the root name is an empty exchange, not a short packet.
    QTest::newRow("MX exchange is the root name at the end of the data")
        << header(kId, ok, 1, 1, 0, 0) + kQuestion + rr(owner, 15, u16(0) + QByteArray(1, '\0'))
        << kQueryLength << QStringList{"qtMX example.com 0 "} << "";
    // The responsible person is "hostmaster" plus a pointer to example.com. Five 32-bit values
    // follow the two names.
    QTest::newRow("SOA only, in the authority section")
        << header(kId, ok, 1, 0, 1, 0) + kQuestion +
               rr(owner, 6,
                  name("ns1.example.com") + QByteArray("\x0Ahostmaster") + pointer(12) + u32(2024010101) +
                      u32(7200) + u32(900) + u32(1209600) + u32(300))
        << kQueryLength
        << QStringList{"qtSOA example.com ns1.example.com hostmaster.example.com 2024010101 7200 900 1209600 "
                       "300"}
        << "";
    QTest::newRow("MX in the additional section counts")
        << header(kId, ok, 1, 0, 0, 1) + kQuestion + rr(owner, 15, u16(5) + name("mx.other.org"))
        << kQueryLength << QStringList{"qtMX example.com 5 mx.other.org"} << "";
    QTest::newRow("all counts 0") << header(kId, ok, 1, 0, 0, 0) + kQuestion << kQueryLength << QStringList{}
                                  << "";
    // 0xFFFF + 1 + 0 wraps to 0 in 16 bits, so no record is read and no error is raised, even
    // though ANCOUNT claims 65535.
    QTest::newRow("counts wrap in 16 bits to 0")
        << header(kId, ok, 1, 0xFFFF, 1, 0) + kQuestion << kQueryLength << QStringList{} << "";
    // A reply no longer than the query length is read as having no records, even with ANCOUNT 1.
    QTest::newRow("exactly 12 bytes with counts") << header(kId, ok, 1, 1, 0, 0) << 12 << QStringList{} << "";
    QTest::newRow("TYPE 28 is a plain record of qtA")
        << header(kId, ok, 1, 1, 0, 0) + kQuestion + rr(owner, 28, QByteArray(16, '\1')) << kQueryLength
        << QStringList{"qtA example.com len=16"} << "";
    QTest::newRow("A, CNAME, TXT, HINFO, unknown type 255")
        << header(kId, ok, 1, 5, 0, 0) + kQuestion + rr(owner, 1, QByteArray("\x0A\x00\x00\x05", 4)) +
               rr(owner, 5, QByteArray("\x04mail") + pointer(12)) +
               rr(owner, 16,
                  QByteArray("\x03one\x03two\xC1"
                             "x\x03six",
                             14)) +
               rr(owner, 13, QByteArray("\x03x86\x05Linux", 10)) + rr(owner, 255, "zz")
        << kQueryLength
        << QStringList{"qtA example.com 10.0.0.5", "qtName example.com mail.example.com",
                       "qtTXT example.com one|two", "qtHINFO example.com cpu=x86 os=Linux",
                       "qtA example.com len=2"}
        << "";
    QTest::newRow("A record shorter than four bytes has no address")
        << header(kId, ok, 1, 1, 0, 0) + kQuestion + rr(owner, 1, "\x0A\x01") << kQueryLength
        << QStringList{"qtA example.com "} << "";

    // Up to four bytes, a reply is reported as TimedOut rather than as a format error.
    QTest::newRow("empty reply") << QByteArray() << kQueryLength << QStringList{} << "TimedOut";
    QTest::newRow("four bytes") << u16(kId) + u16(ok) << kQueryLength << QStringList{} << "TimedOut";
    // A valid header with another ID is refused before any record is read.
    QTest::newRow("another query's ID") << header(0x4321, ok, 1, 0, 0, 0) + kQuestion << kQueryLength
                                        << QStringList{} << "Invalid Header Id 4660";
    QTest::newRow("RCODE 1") << header(kId, 0x8181, 1, 0, 0, 0) << kQueryLength << QStringList{}
                             << "DNS Server Reports Query Format Error";
    QTest::newRow("RCODE 2") << header(kId, 0x8182, 1, 0, 0, 0) << kQueryLength << QStringList{}
                             << "DNS Server Reports Query Server Error";
    QTest::newRow("RCODE 3") << header(kId, 0x8183, 1, 0, 0, 0) << kQueryLength << QStringList{}
                             << "DNS Server Reports Query Name Error";
    QTest::newRow("RCODE 4") << header(kId, 0x8184, 1, 0, 0, 0) << kQueryLength << QStringList{}
                             << "DNS Server Reports Query Not Implemented Error";
    QTest::newRow("RCODE 5") << header(kId, 0x8185, 1, 0, 0, 0) << kQueryLength << QStringList{}
                             << "DNS Server Reports Query Refused Error";
    QTest::newRow("RCODE 6") << header(kId, 0x8186, 1, 0, 0, 0) << kQueryLength << QStringList{}
                             << "Server Returned Unknown Error";
    // A fifth byte is enough for the RCODE to be judged before the 12-byte size check.
    QTest::newRow("RCODE 15, five bytes") << u16(kId) + u16(0x818F) + QByteArray(1, '\0') << kQueryLength
                                          << QStringList{} << "Server Returned Unknown Error";
    QTest::newRow("shorter than 12 bytes")
        << u16(kId) + u16(ok) + u16(1) + u16(1) << kQueryLength << QStringList{}
        << "Received Packet is too small. Less than 12 bytes 29";
    QTest::newRow("shorter than the query")
        << header(kId, ok, 1, 1, 0, 0) + "\x01"
                                         "a"
        << kQueryLength << QStringList{} << "Received Packet is too small. Less than 12 bytes 30";
    // The owner pointer sits at offset 29 and targets 29, itself.
    QTest::newRow("owner name points to itself")
        << header(kId, ok, 1, 1, 0, 0) + kQuestion + pointer(29) + u16(15) << kQueryLength << QStringList{}
        << "Name Pointer Loop at 29";
    // The owner ends at 31, and type and class take 31..34. The TTL starts at 35 with only two of
    // its four bytes present, and 35 is the offset the error names.
    QTest::newRow("record cut inside its fixed fields")
        << header(kId, ok, 1, 1, 0, 0) + kQuestion + owner + u16(15) + u16(1) + u16(0) << kQueryLength
        << QStringList{} << "Record Runs Past End of Packet at 35";
    // The TTL takes 35..38 and RDLENGTH 39..40 claims 30 bytes. Only 2 bytes follow offset 41,
    // where the data starts.
    QTest::newRow("record data longer than the reply")
        << header(kId, ok, 1, 1, 0, 0) + kQuestion + owner + u16(15) + u16(1) + u32(60) + u16(30) + u16(10)
        << kQueryLength << QStringList{} << "Record Runs Past End of Packet at 41";
    QTest::newRow("MX data too short for the preference")
        << header(kId, ok, 1, 1, 0, 0) + kQuestion + rr(owner, 15, "\x01") << kQueryLength << QStringList{}
        << "Record Runs Past End of Packet at 41";
    // The record ends at 45 and the reply at 65. The pointer to 50 lies inside the reply but is
    // still refused, so names in record data are bounded by the record's end.
    QTest::newRow("exchange pointing forward, past its record")
        << header(kId, ok, 1, 1, 0, 0) + kQuestion + rr(owner, 15, u16(1) + pointer(50)) +
               QByteArray(20, '\0')
        << kQueryLength << QStringList{} << "Invalid Packet Size 2";
    // The label claims 9 bytes. The padding after the record would cover them, but the record's
    // data ends first.
    QTest::newRow("exchange label running past its data")
        << header(kId, ok, 1, 1, 0, 0) + kQuestion + rr(owner, 15, u16(1) + "\x09mx") + name("pad.example")
        << kQueryLength << QStringList{} << "Invalid Packet Size 3";
}

void TestDnsMessage::readsReply()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, queryLength);
    QFETCH(QStringList, records);
    QFETCH(QString, error);
    TDNSHeader h;
    h.id = kId;
    TQueryResult result;
    try {
        ReadReply(reply, h, queryLength, result);
        QVERIFY2(error.isEmpty(), qPrintable("expected " + error));
    } catch (const DnsError &e) {
        QCOMPARE(e.message(), error);
    }
    // The records are compared on both paths, so an error row also checks that nothing was added
    // before the throw.
    QCOMPARE(describeAll(result), records);
}

// The first MX is read and kept, then the missing second record throws. The question name and type
// stay filled in.
void TestDnsMessage::keepsRecordsReadBeforeAFailure()
{
    // ANCOUNT promises two records, the reply holds one.
    const QByteArray reply =
        header(kId, 0x8180, 1, 2, 0, 0) + kQuestion + rr(pointer(12), 15, u16(10) + name("mx1.example.com"));
    TDNSHeader h;
    h.id = kId;
    TQueryResult result;
    QVERIFY_THROWS_EXCEPTION(DnsError, ReadReply(reply, h, kQueryLength, result));
    QCOMPARE(describeAll(result), QStringList{"qtMX example.com 10 mx1.example.com"});
    QCOMPARE(result.questionName, QByteArray("example.com"));
    QCOMPARE(int(result.questionType), 15);
}

void TestDnsMessage::storesFlagsAndCounts()
{
    TDNSHeader h;
    h.id = kId;
    // 0x8580 also sets the 0x0400 bit. The flags are stored unchanged, and the three counts sum to
    // 2 + 3 + 4 = 9.
    QVERIFY(CheckReply(header(kId, 0x8580, 1, 2, 3, 4) + kQuestion, h, kQueryLength));
    QCOMPARE(int(h.id), kId);
    QCOMPARE(int(h.flags), 0x8580);
    QCOMPARE(h.anCount + h.nsCount + h.arCount, 9);
}

void TestDnsMessage::judgesHostNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("hostName");
    const QByteArray label63(63, 'a');
    // Four labels of 63 octets plus three dots come to exactly 255 octets. One more byte makes the
    // 256 that is refused.
    const QByteArray name255 = label63 + '.' + label63 + '.' + label63 + '.' + QByteArray(63, 'b');
    QTest::newRow("plain") << QByteArray("mx-1.Example.org") << true;
    QTest::newRow("underscore and trailing dot") << QByteArray("_mx.example.org.") << true;
    // Labels made only of digits pass, leading zero included.
    QTest::newRow("dotted quad") << QByteArray("127.0.32.010") << true;
    QTest::newRow("label of 63") << label63 << true;
    QTest::newRow("255 octets") << name255 << true;
    QTest::newRow("label of 64") << QByteArray(64, 'a') << false;
    QTest::newRow("256 octets") << name255 + "c" << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("root only") << QByteArray(".") << false;
    QTest::newRow("empty label") << QByteArray("a..b") << false;
    // CR, LF, NUL, a blank, '#' or '=', and bytes above 0x7F each make a name fail, as do empty
    // labels and a lone root dot.
    QTest::newRow("CR LF") << QByteArray("mx\r\n[2026/12/13, 00:00:00] forged") << false;
    QTest::newRow("NUL") << QByteArray("mx\0.evil", 8) << false;
    QTest::newRow("blank") << QByteArray("mx evil") << false;
    QTest::newRow("settings syntax") << QByteArray("mx#x=1") << false;
    QTest::newRow("8-bit") << QByteArray("m\xF1x") << false;
}

void TestDnsMessage::judgesHostNames()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, hostName);
    QCOMPARE(IsHostName(name), hostName);
}

// The codec needs no event loop or sockets, so no application object is created.
QTEST_APPLESS_MAIN(TestDnsMessage)
#include "tst_dns_message.moc"
