// Exchanger addresses asked of the configured DNS servers: which records of a
// reply belong to the name, and which server's answer counts. Scripted peers on
// 127.0.4.20-29 (ports chosen by the system).
#include "ScriptedDnsPeer.h"
#include "dns/HostAddresses.h"

#include <QTest>

using namespace qp;
using namespace qp::test;

namespace {

// Builds one resource record: owner name, type, class (1 by default), a 32-bit TTL written as the
// 16-bit halves 0 and 300 (300 seconds), then the data length and the data.
QByteArray Owned(const QByteArray &owner, int type, const QByteArray &data, int recordClass = 1)
{
    return DnsName(owner) + DnsU16(type) + DnsU16(recordClass) + DnsU16(0) + DnsU16(300) +
           DnsU16(int(data.size())) + data;
}

// Four raw address bytes, the data of an A record.
QByteArray V4(quint8 a, quint8 b, quint8 c, quint8 d)
{
    const char bytes[] = {char(a), char(b), char(c), char(d)};
    return QByteArray(bytes, 4);
}

// Sixteen raw bytes of the parsed IPv6 text, the data of an AAAA record.
QByteArray V6(const char *text)
{
    const Q_IPV6ADDR bytes = QHostAddress(QString::fromLatin1(text)).toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(bytes.c), 16);
}

// A one-question query of class 1 with ID 0x4242, the ID that recordsOfTheNameOnly puts in the
// header used to read the reply.
QByteArray Query(const QByteArray &name, int type)
{
    return DnsU16(0x4242) + DnsU16(0x0100) + DnsU16(1) + DnsU16(0) + DnsU16(0) + DnsU16(0) + DnsName(name) +
           DnsU16(type) + DnsU16(1);
}

// Addresses as text in the order returned, so lists compare with QCOMPARE.
QStringList Texts(const QList<QHostAddress> &addresses)
{
    QStringList out;
    for (const QHostAddress &a : addresses)
        out << a.toString();
    return out;
}

} // namespace

class TestHostAddresses : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recordsOfTheNameOnly_data();
    void recordsOfTheNameOnly();
    void serversInOrder();
};

void TestHostAddresses::recordsOfTheNameOnly_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QList<QByteArray>>("records");
    QTest::addColumn<QStringList>("expected");
    // Owner names match without regard to case, and the repeated address appears once, in
    // first-seen order.
    QTest::newRow("two A records, one twice") << 1
                                              << QList<QByteArray>{Owned("MX.example", 1, V4(192, 0, 2, 1)),
                                                                   Owned("Mx.Example", 1, V4(192, 0, 2, 2)),
                                                                   Owned("mx.example", 1, V4(192, 0, 2, 1))}
                                              << QStringList{"192.0.2.1", "192.0.2.2"};
    // An A record for a different owner in the same reply is ignored.
    QTest::newRow("glue of another name is not taken")
        << 1
        << QList<QByteArray>{Owned("ns.attacker.example", 1, V4(127, 0, 0, 1)),
                             Owned("mx.example", 1, V4(192, 0, 2, 1))}
        << QStringList{"192.0.2.1"};
    // Each CNAME moves the wanted name to its target, so the A record of b.example counts.
    QTest::newRow("through a CNAME chain") << 1
                                           << QList<QByteArray>{Owned("mx.example", 5, DnsName("a.example")),
                                                                Owned("a.example", 5, DnsName("b.example")),
                                                                Owned("b.example", 1, V4(192, 0, 2, 9))}
                                           << QStringList{"192.0.2.9"};
    // mx.example and a.example point at each other; the chain stops with no address instead of
    // looping.
    QTest::newRow("a CNAME loop ends") << 1
                                       << QList<QByteArray>{Owned("mx.example", 5, DnsName("a.example")),
                                                            Owned("a.example", 5, DnsName("mx.example"))}
                                       << QStringList{};
    // An A record with five data bytes and one of class 3 are both discarded.
    QTest::newRow("wrong length or class is dropped")
        << 1
        << QList<QByteArray>{Owned("mx.example", 1, V4(192, 0, 2, 1) + "x"),
                             Owned("mx.example", 1, V4(192, 0, 2, 3), 3)}
        << QStringList{};
    // A type 28 question takes only the AAAA record, and the A record of the same owner is left
    // out.
    QTest::newRow("AAAA beside A") << 28
                                   << QList<QByteArray>{Owned("mx.example", 1, V4(192, 0, 2, 1)),
                                                        Owned("mx.example", 28, V6("2001:db8::25"))}
                                   << QStringList{"2001:db8::25"};
}

void TestHostAddresses::recordsOfTheNameOnly()
{
    QFETCH(int, type);
    QFETCH(QList<QByteArray>, records);
    QFETCH(QStringList, expected);
    const QByteArray query = Query("mx.example", type);
    // The reply is built around this query and parsed directly, without a socket.
    const QByteArray reply = DnsReply(query, 0, records);
    TDNSHeader header;
    header.id = 0x4242;
    TQueryResult result;
    ReadReply(reply, header, int(query.size()), result);
    // Only the records selected for the given name and type are returned.
    QCOMPARE(Texts(AddressesForName(result, QStringLiteral("mx.example"), type)), expected);
}

// A silent server is passed over (asked once); the first that answers decides,
// a name that does not exist included; a failure of one question keeps the
// other's addresses.
void TestHostAddresses::serversInOrder()
{
    const QHostAddress silentAddress(QStringLiteral("127.0.4.20"));
    const QHostAddress answering(QStringLiteral("127.0.4.21"));
    // Both peers on one port: the lookup asks every server on the same one.
    ScriptedDnsPeer peer(answering, 0, [](const QByteArray &query) {
        // The question's type and class are the query's last four bytes, so type 28 there marks
        // the AAAA question.
        const bool aaaa = query.endsWith(DnsU16(28) + DnsU16(1));
        // rcode 3, the name error, for both questions.
        if (query.contains(DnsName("nx.example")))
            return QList<PeerReply>{{DnsReply(query, 3, {}), {}, 0}};
        if (query.contains(DnsName("v6only.example"))) // A refused, as dnsmasq does for such a name
            return QList<PeerReply>{
                {aaaa ? DnsReply(query, 0, {Owned("v6only.example", 28, V6("2001:db8::6"))})
                      : DnsReply(query, 5, {}),
                 {},
                 0}};
        // For any other name the AAAA question fails with rcode 4, while the A question gets one
        // address.
        if (aaaa)
            return QList<PeerReply>{{DnsReply(query, 4, {}), {}, 0}}; // not implemented
        return QList<PeerReply>{{DnsReply(query, 0, {Owned("mx.example", 1, V4(192, 0, 2, 7))}), {}, 0}};
    });
    QVERIFY(peer.port() != 0);
    // Bound on the same port at the other address, so both configured servers are reached through
    // the one port argument.
    ScriptedDnsPeer silent(silentAddress, peer.port(), &ScriptedDnsPeer::silent);
    QVERIFY(silent.port() != 0);
    const QStringList servers{silentAddress.toString(), answering.toString()};

    // The silent server, first in the list, is given up after 500 ms and the answering one
    // decides; its failed AAAA question leaves the A address in place.
    const HostLookup found = LookUpHostAddresses(QStringLiteral("mx.example"), servers, 500, peer.port());
    QCOMPARE(Texts(found.ipv4), QStringList{"192.0.2.7"});
    QVERIFY(found.ipv6.isEmpty());
    QCOMPARE(silent.queries().size(), 1); // one attempt per server

    // Order reversed: the name error from the first server ends the lookup with no addresses and
    // no exception.
    const HostLookup none = LookUpHostAddresses(
        QStringLiteral("nx.example"), {answering.toString(), silentAddress.toString()}, 500, peer.port());
    QVERIFY(none.ipv4.isEmpty() && none.ipv6.isEmpty());
    QCOMPARE(silent.queries().size(), 1); // not asked after the name error

    // The refused A question does not discard the AAAA answer.
    const HostLookup v6 =
        LookUpHostAddresses(QStringLiteral("v6only.example"), {answering.toString()}, 500, peer.port());
    QCOMPARE(Texts(v6.ipv6), QStringList{"2001:db8::6"});
    QVERIFY(v6.ipv4.isEmpty());

    QString failure;
    // With only the silent server, the timeout surfaces as a DnsError with the text TimedOut
    // instead of an empty result.
    try {
        LookUpHostAddresses(QStringLiteral("mx.example"), {silentAddress.toString()}, 300, peer.port());
    } catch (const DnsError &error) {
        failure = error.message();
    }
    QCOMPARE(failure, QStringLiteral("TimedOut"));
}

QTEST_GUILESS_MAIN(TestHostAddresses)
#include "tst_host_addresses.moc"
