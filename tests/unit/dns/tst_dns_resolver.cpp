// The resolver's UDP transport against scripted peers on 127.0.4.10-19 (ports
// chosen by the system): whom it believes, how long it waits, what it reports.
#include "ScriptedDnsPeer.h"
#include "dns/DnsResolver.h"

#include <QElapsedTimer>
#include <QTest>

using namespace qp;
using namespace qp::test;

namespace {

// kServer is the address every resolver in this file sends to; kStranger is a second loopback
// address used only as the source of a forged reply.
const QHostAddress kServer(QStringLiteral("127.0.4.10"));
const QHostAddress kStranger(QStringLiteral("127.0.4.11"));

// Runs one lookup and turns the outcome into text: the DnsError message when LookUp throws, an
// empty string when it returns, so tests compare error texts with QCOMPARE. Any other exception
// type passes through and fails the test.
QString lookUpError(DnsResolver &resolver, const QString &name)
{
    try {
        resolver.LookUp(name);
    } catch (const DnsError &e) {
        return e.message();
    }
    return {};
}

// Points the resolver at kServer for MX questions only, while the port comes from the resolver's
// constructor, so this must follow construction and precede LookUp. Tests that check timing pass
// their own timeout in milliseconds.
void prepare(DnsResolver &resolver, int timeoutMs = 2000)
{
    resolver.setHost(kServer.toString());
    resolver.setQueryRecords({qtMX});
    resolver.setReceiveTimeout(timeoutMs);
}

// Returns the exchange of the first MX record in reply order, skipping records of other types, or
// an empty array when there is none; tests use it to tell which reply the resolver kept.
QByteArray firstExchange(const TQueryResult &result)
{
    for (const auto &record : result.records)
        if (auto *mx = dynamic_cast<const TMXRecord *>(record.get()))
            return mx->exchange;
    return {};
}

} // namespace

class TestDnsResolver : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void acceptsOnlyTheServerAsked();
    void silentServerTimesOut();
    void shortReplyCountsAsTimedOut();
    void replyOfAnotherQueryIsNotSkipped();
    void retriesKeepTheirIdAndSocket();
    void idsAreDrawnPerResolver();
    void closedPortIsASocketError();
    void truncatedReplyIsAskedAgainOverTcp_data();
    void truncatedReplyIsAskedAgainOverTcp();
};

void TestDnsResolver::acceptsOnlyTheServerAsked()
{
    // Forged answers with the right ID arrive first, from another address and
    // from the server's address but another port; the real one comes later.
    ScriptedDnsPeer peer(kServer, 0, [](const QByteArray &query) {
        // Each PeerReply holds the bytes, a source address and a last field that is 200 for the
        // real answer, so it comes after the forgeries; an empty address sends from the peer
        // itself. Both forgeries carry the query's own ID, so only the sender check can reject
        // them.
        return QList<PeerReply>{
            {DnsReply(query, 0, {DnsMx(1, "evil.example")}), kStranger, 0},
            {DnsReply(query, 0, {DnsMx(1, "evil2.example")}), kServer, 0},
            {DnsReply(query, 0, {DnsMx(10, "mx.example.com")}), {}, 200},
        };
    });
    QVERIFY(peer.port() != 0);
    DnsResolver resolver(peer.port());
    prepare(resolver);
    // Success with a count of one shows that both forgeries were dropped rather than merged, and
    // that the wait went on past them.
    QCOMPARE(lookUpError(resolver, "example.com"), QString());
    QCOMPARE(firstExchange(resolver.queryResult()), QByteArray("mx.example.com"));
    QCOMPARE(resolver.queryResult().count(), 1);
}

void TestDnsResolver::silentServerTimesOut()
{
    // The silent script answers nothing.
    ScriptedDnsPeer peer(kServer, 0, &ScriptedDnsPeer::silent);
    DnsResolver resolver(peer.port());
    prepare(resolver, 1000);
    QElapsedTimer timer;
    timer.start();
    // With a 1000 ms receive timeout the error may not come before 900 ms, which leaves room for
    // timer granularity. A single recorded query shows that LookUp does not resend on its own.
    QCOMPARE(lookUpError(resolver, "example.com"), QStringLiteral("TimedOut"));
    QVERIFY2(timer.elapsed() >= 900, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(peer.queries().size(), 1);
}

void TestDnsResolver::shortReplyCountsAsTimedOut()
{
    ScriptedDnsPeer peer(kServer, 0, [](const QByteArray &query) {
        // Only the first four bytes of the query come back, fewer than a DNS header holds; the
        // resolver reports this short datagram as TimedOut.
        return QList<PeerReply>{{query.left(4), {}, 0}};
    });
    DnsResolver resolver(peer.port());
    prepare(resolver, 5000);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(lookUpError(resolver, "example.com"), QStringLiteral("TimedOut"));
    QVERIFY(timer.elapsed() < 4000); // read at once, not waited for
}

void TestDnsResolver::replyOfAnotherQueryIsNotSkipped()
{
    ScriptedDnsPeer peer(kServer, 0, [](const QByteArray &query) {
        QByteArray stale = DnsReply(query, 0, {DnsMx(5, "old.example")});
        // The ID is the reply's first two bytes, as the check in retriesKeepTheirIdAndSocket
        // shows, so flipping the low bit of the second byte makes a reply that differs from the
        // right one only in its ID.
        stale[1] = char(stale[1] ^ 0x01);
        // The correct reply follows 100 ms later, yet the ID error is expected: unlike a datagram
        // from the wrong sender, a wrong ID ends the lookup instead of being skipped.
        return QList<PeerReply>{{stale, {}, 0}, {DnsReply(query, 0, {DnsMx(10, "mx.example.com")}), {}, 100}};
    });
    DnsResolver resolver(peer.port());
    prepare(resolver);
    // The expected text carries the resolver's own ID, read after the failed lookup.
    QCOMPARE(lookUpError(resolver, "example.com"),
             QStringLiteral("Invalid Header Id %1").arg(resolver.header().id));
}

void TestDnsResolver::retriesKeepTheirIdAndSocket()
{
    ScriptedDnsPeer peer(kServer, 0, [](const QByteArray &query) {
        // Every query gets rcode 3, the name error, so both lookups fail the same way and the peer
        // records two queries.
        return QList<PeerReply>{{DnsReply(query, 3, {}), {}, 0}};
    });
    DnsResolver resolver(peer.port());
    prepare(resolver);
    QCOMPARE(lookUpError(resolver, "nx.example"), QStringLiteral("DNS Server Reports Query Name Error"));
    QCOMPARE(lookUpError(resolver, "nx.example"), QStringLiteral("DNS Server Reports Query Name Error"));
    // Byte-equal queries show that the second LookUp reuses the header, ID included; equal sender
    // ports show that it reuses its socket.
    const QList<QByteArray> queries = peer.queries();
    QCOMPARE(queries.size(), 2);
    QCOMPARE(queries[0], queries[1]);
    // The first two bytes must match DnsU16 of the header's ID.
    QCOMPARE(queries[0].left(2), DnsU16(resolver.header().id));
    QCOMPARE(peer.senderPorts()[0], peer.senderPorts()[1]);
    QCOMPARE(queries[0].mid(2, 2), DnsU16(0x0100)); // recursion desired
}

void TestDnsResolver::idsAreDrawnPerResolver()
{
    QSet<int> ids;
    // Sixteen default-constructed resolvers: each ID must stay within the bound, and at least two
    // must differ, which IDs drawn per resolver pass with near certainty while a fixed ID fails.
    for (int i = 0; i < 16; ++i) {
        DnsResolver resolver;
        QVERIFY(resolver.header().id <= 65534);
        ids.insert(resolver.header().id);
    }
    QVERIFY2(ids.size() > 1, "sixteen resolvers drew one ID");
}

void TestDnsResolver::closedPortIsASocketError()
{
    // Take a port, then free it: nothing listens there any more.
    quint16 port = 0;
    {
        // The probe is closed when this scope ends, so the port it bound is free and unserved by
        // the time the resolver sends.
        QUdpSocket probe;
        QVERIFY(probe.bind(kServer, 0));
        port = probe.localPort();
    }
    DnsResolver resolver(port);
    prepare(resolver, 3000);
    QElapsedTimer timer;
    timer.start();
    // The refusal must come back as this socket error text within 2500 ms, under the 3000 ms
    // receive timeout, so it is not waited out as a timeout.
    QCOMPARE(lookUpError(resolver, "example.com"),
             QStringLiteral("Socket Error # 10061\r\nConnection refused."));
    QVERIFY(timer.elapsed() < 2500);
}

void TestDnsResolver::truncatedReplyIsAskedAgainOverTcp_data()
{
    // What the server's TCP side sends for the query it got; the UDP side always
    // answers with a cut reply holding only the worse exchanger.
    QTest::addColumn<ScriptedDnsPeer::TcpScript>("tcp");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("records");

    const auto whole = [](const QByteArray &q) {
        // A full answer with both exchangers, the worse one first, framed by DnsOverTcp; two
        // records prove that the TCP answer replaced the one-record cut reply.
        return DnsOverTcp(DnsReply(q, 0, {DnsMx(34, "worse.example"), DnsMx(5, "best.example")}));
    };
    QTest::newRow("whole reply over TCP") << ScriptedDnsPeer::TcpScript(whole) << true << QString() << 2;
    QTest::newRow("cut again over TCP")
        << ScriptedDnsPeer::TcpScript([](const QByteArray &q) {
               return DnsOverTcp(DnsTruncated(DnsReply(q, 0, {DnsMx(34, "worse.example")})));
           })
        << true << QStringLiteral("Truncated Reply over TCP") << 0;
    QTest::newRow("length promises more than comes")
        << ScriptedDnsPeer::TcpScript([](const QByteArray &q) {
               const QByteArray reply = DnsReply(q, 0, {DnsMx(5, "best.example")});
               // The two-byte length prefix claims 100 bytes more than follow, so the resolver's
               // read of the body ends in the socket error given.
               return DnsU16(int(reply.size()) + 100) + reply;
           })
        << true << QStringLiteral("Socket Error # 10054\r\nConnection reset by peer.") << 0;
    QTest::newRow("another query's reply over TCP")
        << ScriptedDnsPeer::TcpScript([](const QByteArray &q) {
               QByteArray reply = DnsReply(q, 0, {DnsMx(5, "best.example")});
               // The same ID flip as in replyOfAnotherQueryIsNotSkipped, this time on the TCP
               // answer; the error is matched by prefix because the ID number follows.
               reply[1] = char(reply[1] ^ 0x01);
               return DnsOverTcp(reply);
           })
        << true << QStringLiteral("Invalid Header Id") << 0;
    // No script and no listener, so the TCP connection is refused.
    QTest::newRow("no TCP listener")
        << ScriptedDnsPeer::TcpScript() << false << QStringLiteral("Socket Error # 10061\r\nConnection refused.")
        << 0;
}

void TestDnsResolver::truncatedReplyIsAskedAgainOverTcp()
{
    QFETCH(ScriptedDnsPeer::TcpScript, tcp);
    QFETCH(bool, listening);
    QFETCH(QString, error);
    QFETCH(int, records);
    ScriptedDnsPeer peer(
        kServer, 0,
        [](const QByteArray &query) {
            // The UDP side answers every query at once with a truncated reply holding one record.
            return QList<PeerReply>{{DnsTruncated(DnsReply(query, 0, {DnsMx(34, "worse.example")})), {}, 0}};
        },
        listening ? tcp : ScriptedDnsPeer::TcpScript());
    QVERIFY(peer.port() != 0);
    DnsResolver resolver(peer.port());
    prepare(resolver, 3000);
    const QString got = lookUpError(resolver, "example.com");
    // An empty expected error demands success; otherwise the text must begin with it, and the
    // actual text is printed on failure.
    QVERIFY2(error.isEmpty() ? got.isEmpty() : got.startsWith(error), qPrintable(got));
    // The cut reply is never used, not even when TCP fails.
    QCOMPARE(resolver.queryResult().count(), records);
    if (records > 0)
        QCOMPARE(firstExchange(resolver.queryResult()), QByteArray("worse.example"));
    // One datagram, the query as built (no EDNS record added); TCP asked the same bytes.
    QCOMPARE(peer.queries().size(), 1);
    // Bytes 10 and 11 of the header are the additional-record count; zero means the datagram
    // carries no extra record.
    QCOMPARE(peer.queries()[0].mid(10, 2), DnsU16(0));
    if (listening)
        QCOMPARE(peer.tcpQueries(), QList<QByteArray>{peer.queries()[0]});
}

QTEST_GUILESS_MAIN(TestDnsResolver)
#include "tst_dns_resolver.moc"
