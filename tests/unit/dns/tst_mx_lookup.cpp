// LookUpExchangers end to end: a real dnsmasq on 127.0.4.1 and 127.0.4.2 (port 53,
// started and stopped here) and scripted peers on 127.0.4.21-23 for the odd
// replies. Checks the log lines in order, the exchangers, the error text and
// the cache in a temporary program directory. The test thread plays the sender.
#include "RecordingDesktop.h"
#include "ScriptedDnsPeer.h"
#include "core/Clock.h"
#include "core/IniFile.h"
#include "core/Options.h"
#include "dns/DnsServers.h"
#include "dns/MxLookup.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <thread>
#include <vector>

using namespace qp;
using namespace qp::test;

namespace {

// The day the fixed clock reports; cache entries are expected under its date.
const QDate kToday(2025, 6, 15);
// initTestCase fails at once if this program is absent.
const QString kDnsmasq = QStringLiteral("/usr/sbin/dnsmasq");
const QString kDns1 = QStringLiteral("127.0.4.1");
const QString kDns2 = QStringLiteral("127.0.4.2");
// Addresses for scripted peers, each bound to port 53 in the tests that use it.
const QString kPeer1 = QStringLiteral("127.0.4.21");
const QString kPeer2 = QStringLiteral("127.0.4.22");
const QString kPeer3 = QStringLiteral("127.0.4.23");

// The cached value for a domain, empty when there is no entry or no settings file.
QString cacheValue(const QString &domain)
{
    return IniFile(SettingsPath()).readString("DNS_DynamicCache", domain);
}

// Today's date in the system locale's short format, the form cache entries start with.
QString today()
{
    return QLocale::system().toString(kToday, QLocale::ShortFormat);
}

} // namespace

class TestMxLookup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void dottedQuadAnswersAtOnce();
    void emptyServerListFailsWithoutErrorText();
    void answersFromDnsThenFromCache();
    void nonexistentDomainRetriesThenSwitchesServer();
    void emptyAnswerIsServerNotResponding();
    void silentServersTimeOut();
    void failedServerGivesWayToTheNext();
    void ordersExchangers_data();
    void ordersExchangers();
    void unsafeNamesAreLookedUpEveryTime();
    void parallelLookupsShareServersAndCache();
    void nullMxAndMissingDomainAreFinal();

private:
    void useServers(const QStringList &servers, int maxRetrys = 3, int dnsTimeout = 2);
    int dnsmasqQueries(const QString &domain) const;

    QProcess m_dnsmasq;
    QTemporaryDir m_dnsmasqDir;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordingDesktop> m_desktop;
};

void TestMxLookup::initTestCase()
{
    QVERIFY(QFile::exists(kDnsmasq));
    QVERIFY(m_dnsmasqDir.isValid());
    m_dnsmasq.setProgram(kDnsmasq);
    // The server answers only from these flags: no upstream and no hosts file, both addresses on
    // port 53, and names under test answered locally, so unknown ones get a name error.
    // example.test has two MX records listed in reverse preference order, nomx.test has an address
    // but no MX, and each query is logged to the file that dnsmasqQueries counts.
    m_dnsmasq.setArguments({
        "--no-daemon",
        "--no-resolv",
        "--no-hosts",
        "--port=53",
        "--bind-interfaces",
        "--listen-address=" + kDns1,
        "--listen-address=" + kDns2,
        "--pid-file=",
        "--local=/test/",
        "--mx-host=example.test,mx-b.example.test,20",
        "--mx-host=example.test,mx-a.example.test,10",
        "--host-record=nomx.test,127.0.4.99",
        "--log-queries",
        "--log-facility=" + m_dnsmasqDir.filePath("queries.log"),
    });
    // If this test dies, dnsmasq goes with it.
    m_dnsmasq.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // stderr goes to a file, so a failed start can be shown in the readiness message.
    m_dnsmasq.setStandardOutputFile(QProcess::nullDevice());
    m_dnsmasq.setStandardErrorFile(m_dnsmasqDir.filePath("stderr.log"));
    m_dnsmasq.start();
    QVERIFY2(m_dnsmasq.waitForStarted(5000), qPrintable(m_dnsmasq.errorString()));
    auto startError = [this] {
        QFile err(m_dnsmasqDir.filePath("stderr.log"));
        return err.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(err.readAll()) : QString();
    };

    // Ready when it answers on both addresses.
    for (const QString &address : {kDns1, kDns2}) {
        bool answered = false;
        // Up to 50 probes per address, each waiting 100 ms for a reply and sleeping 100 ms after
        // none, about 10 s in all; the loop stops early if the process exits.
        for (int i = 0; i < 50 && !answered && m_dnsmasq.state() == QProcess::Running; ++i) {
            QUdpSocket probe;
            probe.connectToHost(address, 53);
            // A fixed header and one question for probe.test; any datagram in reply, even an
            // error, shows that the address is served.
            probe.write(QByteArray::fromHex("abcd01000001000000000000") + DnsName("probe.test") + DnsU16(1) +
                        DnsU16(1));
            answered = probe.waitForReadyRead(100) && probe.hasPendingDatagrams();
            if (!answered)
                QThread::msleep(100); // not bound yet: the refusal comes back at once
        }
        QVERIFY2(answered, qPrintable("dnsmasq does not answer on " + address + ": " + startError()));
    }
}

void TestMxLookup::cleanupTestCase()
{
    // SIGTERM first; kill only if the process has not exited within 5 s.
    m_dnsmasq.terminate();
    if (!m_dnsmasq.waitForFinished(5000)) {
        m_dnsmasq.kill();
        m_dnsmasq.waitForFinished(5000);
    }
}

void TestMxLookup::init()
{
    // Each test starts with an empty program directory, so no cache or settings file exists, and
    // with the fixed clock.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    SetProgramDir(m_dir->path());
    SetClock([] { return QDateTime(kToday, QTime(10, 30)); });
    m_desktop = std::make_unique<RecordingDesktop>();
}

void TestMxLookup::cleanup()
{
    // Drops the list chosen by useServers, so the next test chooses afresh.
    ReleaseDNSServersInUse();
    SetClock({});
    m_desktop.reset();
    m_dir.reset();
}

// DNSDetection true uses the given list as configured, and false passed to ChooseDNSServers keeps
// an empty list from raising a box.
void TestMxLookup::useServers(const QStringList &servers, int maxRetrys, int dnsTimeout)
{
    UpdateOptions([&](TOpciones &o) {
        o.DNSDetection = true;
        o.DNSServers = servers;
        o.MaxRetrys = maxRetrys;
        o.DNSTimeout = dnsTimeout;
    });
    ChooseDNSServers(false);
}

// Counts the MX query lines for the domain in the query log, 0 before the log exists. The log is
// written on the server's own schedule, so callers poll with QTRY_COMPARE_WITH_TIMEOUT against a
// count taken before the lookup.
int TestMxLookup::dnsmasqQueries(const QString &domain) const
{
    QFile log(m_dnsmasqDir.filePath("queries.log"));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    return int(log.readAll().count(("query[MX] " + domain + " from").toLatin1()));
}

void TestMxLookup::dottedQuadAnswersAtOnce()
{
    useServers({});
    QStringList exchangers{"left over"};
    QString error = "left over";
    // A domain written as a dotted quad is returned as the only exchanger with no lookup: stale
    // output is replaced, and nothing is logged or cached.
    QVERIFY(LookUpExchangers("root@10.0.0.5", 4, exchangers, error));
    QCOMPARE(exchangers, QStringList{"10.0.0.5"});
    QCOMPARE(error, QString());
    QVERIFY(m_desktop->logTexts().isEmpty());
    QVERIFY(!QFile::exists(SettingsPath()));

    // A bracketed address literal is not recognised: it is looked up as a name.
    QVERIFY(!LookUpExchangers("root@[10.0.0.5]", 5, exchangers, error));
    // The lookup fails because no servers are set, after logging the attempt under tag 5, the
    // second argument.
    QCOMPARE(m_desktop->logTexts(), QStringList{"[5] Resolviendo dominio MX de [10.0.0.5]"});
}

void TestMxLookup::emptyServerListFailsWithoutErrorText()
{
    useServers({});
    QStringList exchangers;
    QString error = "left over";
    // With no server the lookup fails and clears the error, so this failure cannot be told by its
    // text.
    QVERIFY(!LookUpExchangers("bob@example.test", 3, exchangers, error));
    QCOMPARE(error, QString());
    QVERIFY(exchangers.isEmpty());
    QCOMPARE(m_desktop->logTexts(), QStringList{"[3] Resolviendo dominio MX de example.test"});
    QCOMPARE(cacheValue("example.test"), QString());
}

void TestMxLookup::answersFromDnsThenFromCache()
{
    useServers({kDns1});
    const int before = dnsmasqQueries("example.test");
    QStringList exchangers;
    QString error;
    // The exchangers come in preference order, 10 before 20, the reverse of the flag order, and
    // are cached under today's date.
    QVERIFY(LookUpExchangers("bob@example.test", 7, exchangers, error));
    QCOMPARE(exchangers, (QStringList{"mx-a.example.test", "mx-b.example.test"}));
    QCOMPARE(m_desktop->logTexts(), QStringList{"[7] Resolviendo dominio MX de example.test"});
    QCOMPARE(cacheValue("example.test"), today() + "#mx-a.example.test#mx-b.example.test");
    QTRY_COMPARE_WITH_TIMEOUT(dnsmasqQueries("example.test"), before + 1, 3000);

    // Same day: from the settings file, without a query.
    m_desktop->clear();
    exchangers.clear();
    // Same day and another mailbox: the cache answers, and the log says so instead of resolving.
    QVERIFY(LookUpExchangers("carol@example.test", 8, exchangers, error));
    QCOMPARE(exchangers, (QStringList{"mx-a.example.test", "mx-b.example.test"}));
    QCOMPARE(m_desktop->logTexts(), QStringList{"[8] Dominio MX de example.test cacheado"});

    // Next day: asked again.
    SetClock([] { return QDateTime(kToday.addDays(1), QTime(0, 0, 5)); });
    m_desktop->clear();
    exchangers.clear();
    // Five seconds into the next day the cached date is stale, so the server is asked again, which
    // shows as a second logged query.
    QVERIFY(LookUpExchangers("dave@example.test", 9, exchangers, error));
    QCOMPARE(m_desktop->logTexts(), QStringList{"[9] Resolviendo dominio MX de example.test"});
    QTRY_COMPARE_WITH_TIMEOUT(dnsmasqQueries("example.test"), before + 2, 3000);
}

void TestMxLookup::nonexistentDomainRetriesThenSwitchesServer()
{
    // Two servers with MaxRetrys 3: three attempts on each, six queries in all.
    useServers({kDns1, kDns2}, 3);
    const int before = dnsmasqQueries("nx.test");
    QStringList exchangers;
    QString error;
    QVERIFY(!LookUpExchangers("eve@nx.test", 12, exchangers, error));

    const QString failed = "Error al resolver el dominio nx.test: DNS Server Reports Query Name Error";
    const QString retry = "[12] Reintentando resolución DNS";
    // Each failed attempt is logged. A retry line separates attempts on one server, and a switch
    // line names the next server, which then makes its own three attempts.
    QCOMPARE(m_desktop->logTexts(),
             (QStringList{"[12] Resolviendo dominio MX de nx.test", "[12] " + failed, retry, "[12] " + failed,
                          retry, "[12] " + failed, "[12] Cambiando a Servidor DNS: " + kDns2,
                          "[12] " + failed, retry, "[12] " + failed, retry, "[12] " + failed}));
    // error holds the last failure text without the tag.
    QCOMPARE(error, failed);
    QVERIFY(exchangers.isEmpty());
    QCOMPARE(cacheValue("nx.test"), QString());
    QTRY_COMPARE_WITH_TIMEOUT(dnsmasqQueries("nx.test"), before + 6, 3000);
}

void TestMxLookup::emptyAnswerIsServerNotResponding()
{
    // The name exists but has no MX: RCODE 0 and no record at all.
    useServers({kDns1}, 2);
    QStringList exchangers;
    QString error;
    QVERIFY(!LookUpExchangers("frank@nomx.test", 2, exchangers, error));
    // An empty answer is reported as the server not responding, with no reason given, and
    // MaxRetrys 2 gives two attempts.
    QCOMPARE(m_desktop->logTexts(),
             (QStringList{"[2] Resolviendo dominio MX de nomx.test", "[2] Servidor DNS no responde",
                          "[2] Reintentando resolución DNS", "[2] Servidor DNS no responde"}));
    QCOMPARE(error, QStringLiteral("Servidor DNS no responde"));
    QCOMPARE(cacheValue("nomx.test"), QString());
}

void TestMxLookup::silentServersTimeOut()
{
    // Two peers that never answer, on port 53 at addresses not used by the server started in
    // initTestCase.
    ScriptedDnsPeer first(QHostAddress(kPeer1), 53, &ScriptedDnsPeer::silent);
    ScriptedDnsPeer second(QHostAddress(kPeer2), 53, &ScriptedDnsPeer::silent);
    QVERIFY(first.port() == 53 && second.port() == 53);
    // DNSTimeout 1 with three attempts on each of two servers gives six waits, checked as at least
    // 5500 ms.
    useServers({kPeer1, kPeer2}, 3, 1);
    QStringList exchangers;
    QString error;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!LookUpExchangers("gina@quiet.example", 1, exchangers, error));
    QVERIFY2(timer.elapsed() >= 5500, qPrintable(QString::number(timer.elapsed())));

    const QString failed = "Error al resolver el dominio quiet.example: TimedOut";
    const QString retry = "[1] Reintentando resolución DNS";
    QCOMPARE(m_desktop->logTexts(),
             (QStringList{"[1] Resolviendo dominio MX de quiet.example", "[1] " + failed, retry,
                          "[1] " + failed, retry, "[1] " + failed, "[1] Cambiando a Servidor DNS: " + kPeer2,
                          "[1] " + failed, retry, "[1] " + failed, retry, "[1] " + failed}));
    QCOMPARE(error, failed);
    // Three queries reached each peer.
    QCOMPARE(first.queries().size(), 3);
    QCOMPARE(second.queries().size(), 3);
    // Retries on one server repeat the same query (same resolver, same ID).
    QCOMPARE(first.queries()[0], first.queries()[2]);
}

void TestMxLookup::failedServerGivesWayToTheNext()
{
    ScriptedDnsPeer failing(QHostAddress(kPeer1), 53, [](const QByteArray &query) {
        // rcode 2, the server failure, for every query.
        return QList<PeerReply>{{DnsReply(query, 2, {}), {}, 0}};
    });
    ScriptedDnsPeer working(QHostAddress(kPeer3), 53, [](const QByteArray &query) {
        return QList<PeerReply>{{DnsReply(query, 0, {DnsMx(10, "mx.good.example")}), {}, 0}};
    });
    QVERIFY(failing.port() == 53 && working.port() == 53);
    // MaxRetrys 0 still makes one attempt per server.
    useServers({kPeer1, kPeer3}, 0);
    QStringList exchangers;
    QString error;
    // The failure is logged with no retry line, and the switch to the working server succeeds and
    // is cached.
    QVERIFY(LookUpExchangers("hal@good.example", 6, exchangers, error));
    QCOMPARE(exchangers, QStringList{"mx.good.example"});
    QCOMPARE(
        m_desktop->logTexts(),
        (QStringList{"[6] Resolviendo dominio MX de good.example",
                     "[6] Error al resolver el dominio good.example: DNS Server Reports Query Server Error",
                     "[6] Cambiando a Servidor DNS: " + kPeer3}));
    // MaxRetrys 0 still gives one attempt on the failing server.
    QCOMPARE(failing.queries().size(), 1);
    QCOMPARE(cacheValue("good.example"), today() + "#mx.good.example");
}

// A null MX (RFC 7505) ends the lookup after one query: no retry, no other server,
// no cache entry, no lookup of the domain itself. NXDOMAIN is told apart from a
// server failure, which may pass.
void TestMxLookup::nullMxAndMissingDomainAreFinal()
{
    ScriptedDnsPeer peer(QHostAddress(kPeer1), 53, [](const QByteArray &query) {
        // The question name sits between the 12-byte header and the last four bytes, type and
        // class.
        const QByteArray name = query.mid(12, query.size() - 12 - 4);
        if (name == DnsName("nomail.example"))
            return QList<PeerReply>{{DnsReply(query, 0, {DnsRecord(15, DnsU16(0) + QByteArray(1, '\0'))}), {}, 0}};
        if (name == DnsName("gone.example"))
            return QList<PeerReply>{{DnsReply(query, 3, {}), {}, 0}};
        // Every other name gets rcode 2.
        return QList<PeerReply>{{DnsReply(query, 2, {}), {}, 0}};
    });
    QVERIFY(peer.port() == 53);
    // Two servers and three retries are available, so a single query shows that the null MX stops
    // everything at once.
    useServers({kPeer1, kPeer2}, 3);
    QStringList exchangers;
    QString error;
    // failure is an optional out parameter that classifies why the lookup failed.
    LookupFailure failure = LookupFailure::None;
    QVERIFY(!LookUpExchangers("ivy@nomail.example", 4, exchangers, error, &failure));
    QCOMPARE(failure, LookupFailure::NullMx);
    QCOMPARE(error, QStringLiteral("El dominio nomail.example no acepta correo (MX nulo)"));
    QCOMPARE(m_desktop->logTexts(), (QStringList{"[4] Resolviendo dominio MX de nomail.example", "[4] " + error}));
    QCOMPARE(peer.queries().size(), 1);
    QVERIFY(exchangers.isEmpty());
    QCOMPARE(cacheValue("nomail.example"), QString());

    // One server and one attempt: rcode 3 is classed as NoSuchDomain and rcode 2 as Temporary.
    useServers({kPeer1}, 1);
    QVERIFY(!LookUpExchangers("ivy@gone.example", 5, exchangers, error, &failure));
    QCOMPARE(failure, LookupFailure::NoSuchDomain);
    QVERIFY(!LookUpExchangers("ivy@broken.example", 6, exchangers, error, &failure));
    QCOMPARE(failure, LookupFailure::Temporary);
}

void TestMxLookup::ordersExchangers_data()
{
    // answers go into the reply's answer section and authority into its authority section;
    // expected is the exchanger order LookUpExchangers returns and caches.
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<QList<QByteArray>>("authority");
    QTest::addColumn<QStringList>("expected");
    // Equal preferences sort by name without regard to case, so MX-A comes before mx-c.
    QTest::newRow("preference, then name without case")
        << QList<QByteArray>{DnsMx(20, "mx-b"), DnsMx(10, "mx-c"), DnsMx(10, "MX-A")} << QList<QByteArray>{}
        << QStringList{"MX-A", "mx-c", "mx-b"};
    QTest::newRow("1000 sorts as text before 200")
        << QList<QByteArray>{DnsMx(200, "low"), DnsMx(1000, "high")} << QList<QByteArray>{}
        << QStringList{"high", "low"};
    QTest::newRow("5 before 1000") << QList<QByteArray>{DnsMx(1000, "high"), DnsMx(5, "low")}
                                   << QList<QByteArray>{} << QStringList{"low", "high"};
    // Duplicate exchangers are kept.
    QTest::newRow("duplicates stay") << QList<QByteArray>{DnsMx(10, "mx"), DnsMx(10, "mx")}
                                     << QList<QByteArray>{} << QStringList{"mx", "mx"};
    // An SOA in the authority section and no answer give the queried domain as its own exchanger;
    // the twenty bytes fill the fixed fields after the two names.
    QTest::newRow("SOA only: the domain itself")
        << QList<QByteArray>{}
        << QList<QByteArray>{DnsRecord(6, DnsName("ns.sort.example") + DnsName("hostmaster.sort.example") +
                                              QByteArray(20, '\1'))}
        << QStringList{"sort.example"};
    // Names with a line break, a NUL byte or a space are dropped; underscores, hyphens and a
    // 63-character label are kept.
    QTest::newRow("names that are not host names are dropped")
        << QList<QByteArray>{DnsMx(10, "bad\r\n[2026/12/13, 00:00:00] [1] forged"),
                             DnsMx(20, QByteArray("nul\0cut", 7)), DnsMx(30, "sp ace"),
                             DnsMx(50, "ok_1-x"), DnsMx(60, QByteArray(63, 'b'))}
        << QList<QByteArray>{} << QStringList{"ok_1-x", QString(63, u'b')};
    // Leading zeros are removed and each part is read in decimal, so 010 becomes 10, not 8.
    QTest::newRow("dotted quad in plain decimal")
        << QList<QByteArray>{DnsMx(10, "127.0.32.010"), DnsMx(20, "127.000.032.009")} << QList<QByteArray>{}
        << QStringList{"127.0.32.10", "127.0.32.9"};
    // An answer holding only an A record also falls back to the domain itself.
    QTest::newRow("records but no MX: the domain itself")
        << QList<QByteArray>{DnsRecord(1, QByteArray("\x0A\x00\x00\x07", 4))} << QList<QByteArray>{}
        << QStringList{"sort.example"};
}

void TestMxLookup::ordersExchangers()
{
    QFETCH(QList<QByteArray>, answers);
    QFETCH(QList<QByteArray>, authority);
    QFETCH(QStringList, expected);
    // The lambda captures the row's data by reference, and the peer lives only inside this
    // function.
    ScriptedDnsPeer peer(QHostAddress(kPeer3), 53, [&](const QByteArray &query) {
        return QList<PeerReply>{{DnsReply(query, 0, answers, authority), {}, 0}};
    });
    QCOMPARE(peer.port(), quint16(53));
    useServers({kPeer3});
    QStringList exchangers;
    QString error;
    QVERIFY(LookUpExchangers("ivy@sort.example", 1, exchangers, error));
    QCOMPARE(exchangers, expected);
    // The cache stores exactly the returned order, joined with '#' after today's date.
    QCOMPARE(cacheValue("sort.example"), today() + u'#' + expected.join(u'#'));
}

void TestMxLookup::unsafeNamesAreLookedUpEveryTime()
{
    // An exchanger that could reshape the settings file, and a domain that could.
    ScriptedDnsPeer peer(QHostAddress(kPeer3), 53, [](const QByteArray &query) {
        // In the question the label is prefixed by its length, so only evil.example gets the
        // exchanger containing # and =.
        const QByteArray exchange = query.contains("\x04"
                                                   "evil")
                                        ? "mx#x=1.evil.example"
                                        : "mx.fine.example";
        return QList<PeerReply>{{DnsReply(query, 0, {DnsMx(10, exchange)}), {}, 0}};
    });
    QCOMPARE(peer.port(), quint16(53));
    useServers({kPeer3});
    // The exchanger is not a host name: dropped, and with it the only one, so the lookup fails.
    const QString dropped = "Servidor de correo descartado, nombre no válido: mx#x=1.evil.example";
    // Both rounds reach the peer, since the first round cached nothing.
    for (int round = 0; round < 2; ++round) {
        m_desktop->clear();
        QStringList exchangers;
        QString error;
        QVERIFY(!LookUpExchangers("joe@evil.example", 1, exchangers, error));
        QVERIFY(exchangers.isEmpty());
        QCOMPARE(error, dropped);
        QCOMPARE(m_desktop->logTexts(),
                 (QStringList{"[1] Resolviendo dominio MX de evil.example", "[1] " + dropped}));
    }
    for (int round = 0; round < 2; ++round) {
        m_desktop->clear();
        QStringList exchangers;
        QString error;
        // This exchanger is valid, so the lookup succeeds, but the '=' in the domain keeps it out
        // of the cache, so the second round queries again with no cache log line.
        QVERIFY(LookUpExchangers("joe@a=b.example", 1, exchangers, error));
        QCOMPARE(exchangers, QStringList{"mx.fine.example"});
        QCOMPARE(m_desktop->logTexts(), QStringList{"[1] Resolviendo dominio MX de a=b.example"});
    }
    // Every lookup was queried, two rounds per domain, four in total, and no settings file was
    // ever written.
    QCOMPARE(peer.queries().size(), 4);
    QVERIFY(!QFile::exists(SettingsPath()));
}

void TestMxLookup::parallelLookupsShareServersAndCache()
{
    ScriptedDnsPeer peer(QHostAddress(kPeer3), 53, [](const QByteArray &query) {
        // Exchanger named after the question's first label.
        const QByteArray label = query.mid(13, std::uint8_t(query[12]));
        return QList<PeerReply>{{DnsReply(query, 0, {DnsMx(10, "mx." + label + ".example")}), {}, 0}};
    });
    QCOMPARE(peer.port(), quint16(53));
    useServers({kPeer3});
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    // One slot per thread and round, so each thread writes only its own elements.
    std::vector<QStringList> results(kThreads * 2);
    std::vector<int> ok(kThreads * 2, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread looks up its own domain twice with its index as the tag; the second round
        // must come from the cache.
        threads.emplace_back([&, t] {
            const QString domain = QStringLiteral("d%1.example").arg(t);
            for (int round = 0; round < 2; ++round) {
                QString error;
                ok[std::size_t(t * 2 + round)] =
                    LookUpExchangers("x@" + domain, t, results[std::size_t(t * 2 + round)], error);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        const QStringList expected{QStringLiteral("mx.d%1.example").arg(t)};
        // Only the first round's success is checked, but both rounds must yield the same
        // exchanger.
        QCOMPARE(ok[std::size_t(t * 2)], 1);
        QCOMPARE(results[std::size_t(t * 2)], expected);
        QCOMPARE(results[std::size_t(t * 2 + 1)], expected);
        QCOMPARE(cacheValue(QStringLiteral("d%1.example").arg(t)), today() + u'#' + expected[0]);
        QVERIFY(
            m_desktop->logTexts().contains(QStringLiteral("[%1] Dominio MX de d%1.example cacheado").arg(t)));
    }
    // One query per domain: none of the second rounds reached the peer.
    QCOMPARE(peer.queries().size(), kThreads);
}

QTEST_GUILESS_MAIN(TestMxLookup)
#include "tst_mx_lookup.moc"
