// The DNS servers in use: configured list, discovery from a resolver
// configuration file of the test's own, the "none found" path and snapshots.
// Single-threaded (plays the UI thread).
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "dns/DnsServers.h"
#include "i18n/TextTable.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qp;
using namespace qp::test;

class TestDnsServers : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void configuredListIsCopiedInOrder();
    void emptyConfiguredListWarnsOnlyAtStartup();
    void discoveryReadsNameserverLines_data();
    void discoveryReadsNameserverLines();
    void noServerFoundSwitchesToConfiguredList();
    void snapshotOutlivesReplacement();

private:
    void writeResolvConf(const QByteArray &text);
    void setOptions(bool detection, const QStringList &servers);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordingDesktop> m_desktop;
};

void TestDnsServers::init()
{
    // Each test gets its own program directory with the resolver configuration path inside it, so
    // neither writeResolvConf nor the settings file touch real files. The recording desktop
    // captures message boxes, and the release drops any server list left by the previous test.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    SetProgramDir(m_dir->path());
    SetResolvConfPath(m_dir->filePath("resolv.conf"));
    m_desktop = std::make_unique<RecordingDesktop>();
    ReleaseDNSServersInUse();
}

void TestDnsServers::cleanup()
{
    // An empty path restores the default resolver configuration location for later tests.
    SetResolvConfPath({});
    m_desktop.reset();
    m_dir.reset();
}

void TestDnsServers::writeResolvConf(const QByteArray &text)
{
    QFile file(m_dir->filePath("resolv.conf"));
    // Truncate makes each call replace the whole file; QFile closes and flushes it on scope exit,
    // before ChooseDNSServers reads it.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

void TestDnsServers::setOptions(bool detection, const QStringList &servers)
{
    // Changes both options in one update; the reference capture lets the lambda read the arguments
    // while UpdateOptions runs it.
    UpdateOptions([&](TOpciones &o) {
        o.DNSDetection = detection;
        o.DNSServers = servers;
    });
}

void TestDnsServers::configuredListIsCopiedInOrder()
{
    writeResolvConf("nameserver 127.0.4.99\n");
    // DNSDetection true selects the configured list: the nameserver in the file is ignored, and
    // the list is used as given, duplicate included.
    setOptions(true, {"10.0.0.2", "10.0.0.1", "10.0.0.2"});
    ChooseDNSServers(true);
    QCOMPARE(*DNSServersInUse(), (QStringList{"10.0.0.2", "10.0.0.1", "10.0.0.2"}));
    // A non-empty list raises no message box.
    QVERIFY(m_desktop->boxes().isEmpty());
}

void TestDnsServers::emptyConfiguredListWarnsOnlyAtStartup()
{
    setOptions(true, {});
    // With false an empty configured list is used silently; with true the same list produces one
    // information box with the Dialogs006 text.
    ChooseDNSServers(false);
    QVERIFY(DNSServersInUse()->isEmpty());
    QVERIFY(m_desktop->boxes().isEmpty());

    ChooseDNSServers(true);
    QVERIFY(DNSServersInUse()->isEmpty());
    const auto boxes = m_desktop->boxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes[0].text, QString::fromUtf8(texts::Dialogs006.defaultText));
    QCOMPARE(boxes[0].icon, Desktop::Icon::Information);
}

void TestDnsServers::discoveryReadsNameserverLines_data()
{
    QTest::addColumn<QByteArray>("conf");
    QTest::addColumn<QStringList>("servers");
    // Lines are taken in file order with duplicates kept; a CRLF ending and other keywords such as
    // search and options do not disturb the parsing.
    QTest::newRow("in file order, duplicates kept")
        << QByteArray("# generated\nsearch lan\nnameserver 192.168.0.1\nnameserver 192.168.0.2\r\n"
                      "options edns0\nnameserver 192.168.0.1\n")
        << QStringList{"192.168.0.1", "192.168.0.2", "192.168.0.1"};
    // Leading blanks and a tab separator are accepted, and only the first word after the keyword
    // is kept; an IPv6 address passes as text.
    QTest::newRow("blanks, tabs and trailing words")
        << QByteArray("  nameserver\t10.1.1.1  # office\nnameserver ::1\n") << QStringList{"10.1.1.1", "::1"};
    // Lines starting with # or ;, a longer keyword and a keyword with no address are skipped,
    // while a last line without a newline still counts.
    QTest::newRow("comments and look-alikes are not servers")
        << QByteArray("#nameserver 10.0.0.9\n;nameserver 10.0.0.8\nnameservers 10.0.0.7\nnameserver\n"
                      "nameserver 10.0.0.6")
        << QStringList{"10.0.0.6"};
}

void TestDnsServers::discoveryReadsNameserverLines()
{
    QFETCH(QByteArray, conf);
    QFETCH(QStringList, servers);
    writeResolvConf(conf);
    // DNSDetection false selects discovery, so the configured address must not appear, and the
    // option stays false when servers are found.
    setOptions(false, {"10.9.9.9"});
    ChooseDNSServers(true);
    QCOMPARE(*DNSServersInUse(), servers);
    QVERIFY(m_desktop->boxes().isEmpty());
    QCOMPARE(CurrentOptions()->DNSDetection, false);
}

void TestDnsServers::noServerFoundSwitchesToConfiguredList()
{
    // Both a file without nameserver lines and a missing file count as no server found.
    for (const bool fileExists : {true, false}) {
        m_desktop->clear();
        if (fileExists)
            writeResolvConf("search lan\n");
        else
            QFile::remove(m_dir->filePath("resolv.conf"));
        setOptions(false, {});
        // Finding none leaves the list empty, sets DNSDetection to true and shows one Dialogs007
        // box, even with false, which only silences the empty configured list warning.
        ChooseDNSServers(false);
        QVERIFY(DNSServersInUse()->isEmpty());
        QCOMPARE(CurrentOptions()->DNSDetection, true);
        const auto boxes = m_desktop->boxes();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].caption, QStringLiteral("Error"));
        QCOMPARE(boxes[0].text, QString::fromUtf8(texts::Dialogs007.defaultText));
        QCOMPARE(boxes[0].icon, Desktop::Icon::Information);
        // In memory only: the settings file is neither created nor changed.
        QVERIFY(!QFile::exists(SettingsPath()));
    }
}

void TestDnsServers::snapshotOutlivesReplacement()
{
    writeResolvConf("nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
    setOptions(false, {});
    ChooseDNSServers(true);
    // held keeps a reference to the discovered list; choosing again changes what DNSServersInUse
    // returns but not what held points to.
    const ServerList held = DNSServersInUse();

    setOptions(true, {"10.0.0.3"});
    ChooseDNSServers(false);
    QCOMPARE(*DNSServersInUse(), QStringList{"10.0.0.3"});
    QCOMPARE(*held, (QStringList{"10.0.0.1", "10.0.0.2"}));

    // After the release DNSServersInUse still returns a valid, empty list, while held keeps its
    // two entries.
    ReleaseDNSServersInUse();
    QVERIFY(DNSServersInUse());
    QVERIFY(DNSServersInUse()->isEmpty());
    QCOMPARE(held->size(), 2);
}

QTEST_GUILESS_MAIN(TestDnsServers)
#include "tst_dns_servers.moc"
