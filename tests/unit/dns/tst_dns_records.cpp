// TXT and TLSA records: the readers of their data, and the lookup that says
// whether a validating server vouched for the answer (AD), with SERVFAIL,
// NXDOMAIN and an empty answer kept apart. Scripted peer on 127.0.4.40.
#include "ScriptedDnsPeer.h"
#include "dns/DnsRecords.h"

#include <QTest>

using namespace qp;
using namespace qp::test;

namespace {

QByteArray WithAd(QByteArray reply)
{
    reply[3] = char(reply[3] | 0x20);
    return reply;
}

} // namespace

class TestDnsRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void joinedTxt_data();
    void joinedTxt();
    void tlsaRecords_data();
    void tlsaRecords();
    void lookupOutcomes();
};

void TestDnsRecords::joinedTxt_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("joined");
    QTest::newRow("one string") << QByteArray("\x07v=STSv1") << true << QByteArray("v=STSv1");
    QTest::newRow("strings joined") << QByteArray("\x03v=S\x04TSv1") << true << QByteArray("v=STSv1");
    QTest::newRow("a string of 200 bytes (no top-bit quirk)")
        << (QByteArray(1, char(200)) + QByteArray(200, 'a')) << true << QByteArray(200, 'a');
    QTest::newRow("empty string inside") << QByteArray("\x02id\x00\x01=", 6) << true << QByteArray("id=");
    QTest::newRow("runs past the end") << QByteArray("\x09short") << false << QByteArray();
    QTest::newRow("no data") << QByteArray() << true << QByteArray();
}

void TestDnsRecords::joinedTxt()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, ok);
    QFETCH(QByteArray, joined);
    const std::optional<QByteArray> got = JoinedTxt(data);
    QCOMPARE(got.has_value(), ok);
    if (ok)
        QCOMPARE(*got, joined);
}

void TestDnsRecords::tlsaRecords_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<bool>("usable");
    const QByteArray sha256(32, '\x11'), sha512(64, '\x22');
    QTest::newRow("3 1 1") << QByteArray("\x03\x01\x01", 3) + sha256 << true << true;
    QTest::newRow("2 0 2") << QByteArray("\x02\x00\x02", 3) + sha512 << true << true;
    QTest::newRow("3 0 0 whole certificate") << QByteArray("\x03\x00\x00", 3) + "DER" << true << true;
    QTest::newRow("PKIX-EE is not for SMTP") << QByteArray("\x01\x01\x01", 3) + sha256 << true << false;
    QTest::newRow("PKIX-TA is not for SMTP") << QByteArray("\x00\x01\x01", 3) + sha256 << true << false;
    QTest::newRow("unknown selector") << QByteArray("\x03\x02\x01", 3) + sha256 << true << false;
    QTest::newRow("unknown matching type") << QByteArray("\x03\x01\x03", 3) + sha256 << true << false;
    QTest::newRow("SHA-256 of the wrong length") << QByteArray("\x03\x01\x01", 3) + sha512 << true << false;
    QTest::newRow("no association") << QByteArray("\x03\x01\x01", 3) << false << false;
}

void TestDnsRecords::tlsaRecords()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, parsed);
    QFETCH(bool, usable);
    const std::optional<TlsaRecord> record = ParseTlsa(data);
    QCOMPARE(record.has_value(), parsed);
    if (record) {
        QCOMPARE(record->association, data.mid(3));
        QCOMPARE(IsUsableTlsa(*record), usable);
    }
}

// Found with AD through a CNAME; found without AD; an empty answer and a name
// that does not exist are both "none" (with the AD of the reply); SERVFAIL
// passes to the next server and, from every server, is a failure.
void TestDnsRecords::lookupOutcomes()
{
    const QByteArray digest(32, '\x33');
    const QByteArray tlsa = QByteArray("\x03\x01\x01", 3) + digest;
    // Through a CNAME: the alias's TLSA records count, an A record beside them does not.
    const QList<QByteArray> signedAnswers{DnsRecord(5, DnsName("alias.example")),
                                          DnsRecord(52, QByteArray("junk")),
                                          DnsRecord(1, QByteArray(4, '\x01')),
                                          DnsName("alias.example") + DnsU16(52) + DnsU16(1) + DnsU16(0) +
                                              DnsU16(60) + DnsU16(int(tlsa.size())) + tlsa};
    ScriptedDnsPeer peer(QHostAddress(QStringLiteral("127.0.4.40")), 0, [&](const QByteArray &query) {
        // The question asks for AD (RFC 6840 section 5.7).
        if (!(query[3] & 0x20))
            return QList<PeerReply>{{DnsReply(query, 1, {}), {}, 0}};
        if (query.contains(DnsName("_25._tcp.signed.example")))
            return QList<PeerReply>{{WithAd(DnsReply(query, 0, signedAnswers)), {}, 0}};
        if (query.contains(DnsName("_25._tcp.plain.example")))
            return QList<PeerReply>{{DnsReply(query, 0, {DnsRecord(52, tlsa)}), {}, 0}};
        if (query.contains(DnsName("_25._tcp.empty.example")))
            return QList<PeerReply>{{WithAd(DnsReply(query, 0, {})), {}, 0}};
        if (query.contains(DnsName("_25._tcp.broken.example")))
            return QList<PeerReply>{{WithAd(DnsReply(query, 2, {})), {}, 0}};
        return QList<PeerReply>{{WithAd(DnsReply(query, 3, {})), {}, 0}};
    });
    QVERIFY(peer.port() != 0);
    const QStringList servers{QStringLiteral("127.0.4.40")};
    const auto ask = [&](const char *name, const QStringList &list) {
        return LookUpRecords(QString::fromLatin1(name), qtTLSA, list, 500, peer.port());
    };

    const RecordSet signed_ = ask("_25._tcp.signed.example", servers);
    QCOMPARE(signed_.outcome, RecordSet::Outcome::Found);
    QVERIFY(signed_.authenticated);
    // The junk TLSA is the name's own record (read by ParseTlsa later); the A record is not taken.
    QCOMPARE(signed_.data, (QList<QByteArray>{QByteArray("junk"), tlsa}));

    const RecordSet plain = ask("_25._tcp.plain.example", servers);
    QCOMPARE(plain.outcome, RecordSet::Outcome::Found);
    QVERIFY(!plain.authenticated);

    const RecordSet empty = ask("_25._tcp.empty.example", servers);
    QCOMPARE(empty.outcome, RecordSet::Outcome::NoRecords);
    QVERIFY(empty.authenticated);
    const RecordSet missing = ask("_25._tcp.missing.example", servers);
    QCOMPARE(missing.outcome, RecordSet::Outcome::NoRecords);
    QVERIFY(missing.authenticated);

    const RecordSet broken = ask("_25._tcp.broken.example", servers + servers);
    QCOMPARE(broken.outcome, RecordSet::Outcome::Failed);
    QCOMPARE(broken.error, QStringLiteral("DNS Server Reports Query Server Error"));
    QCOMPARE(peer.queries().size(), 6); // both servers asked
    QCOMPARE(ask("_25._tcp.signed.example", {}).outcome, RecordSet::Outcome::Failed);
}

QTEST_GUILESS_MAIN(TestDnsRecords)
#include "tst_dns_records.moc"
