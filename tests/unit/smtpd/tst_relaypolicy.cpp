// The relay rule per recipient, and the log lines of MAIL and RCPT.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "smtpd/RelayPolicy.h"
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

// Drives myServerCommandRCPT, myServerCommandMAIL and myServerCheckUser directly, with no socket.
// Each test function makes its own RecordingDesktop to collect the log lines and the busy count
// those calls produce.
class RelayPolicyTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    // Runs once before all test functions and sets the program directory to the temporary
    // directory they share.
    void initTestCase() { SetProgramDir(m_dir.path()); }

    void cleanup()
    {
        // Resets both globals that the relay rule reads after every test function and data row.
        // Otherwise a row that set them would change the outcome of the rows and tests after it.
        ListenerStartedWithOthers = false;
        UpdateOptions([](TOpciones &o) { o.OthersIPMask.clear(); });
    }

    // Each row gives whether the listener started with others allowed, the network list as one
    // string, the peer and local addresses, and the expected verdict. A '|' separates networks in
    // the string, as the two-network row relies on SplitList to show.
    void relayRule_data()
    {
        QTest::addColumn<bool>("startedWithOthers");
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("accepted");
        // When the listener did not start with others allowed, a peer outside any list is still
        // accepted, so the list is not consulted at all.
        QTest::newRow("loopback only: anyone") << false << ""
                                               << "10.0.0.5"
                                               << "192.168.1.2" << true;
        QTest::newRow("others, on 127.0.0.1") << true << ""
                                              << "127.0.0.1"
                                              << "127.0.0.1" << true;
        QTest::newRow("others, listed network") << true << "192.168.1.0/255.255.255.0"
                                                << "192.168.1.20"
                                                << "192.168.1.2" << true;
        QTest::newRow("others, second listed network")
            << true << "10.1.0.0/255.255.0.0|192.168.1.0/255.255.255.0"
            << "192.168.1.20"
            << "192.168.1.2" << true;
        QTest::newRow("others, outside the list") << true << "192.168.1.0/255.255.255.0"
                                                  << "10.0.0.5"
                                                  << "192.168.1.2" << false;
        QTest::newRow("others, empty list") << true << ""
                                            << "192.168.1.20"
                                            << "192.168.1.2" << false;
        QTest::newRow("this machine on its network address is judged by the list")
            << true << "192.168.1.0/255.255.255.0"
            << "127.0.0.1"
            << "192.168.1.2" << false;
    }

    void relayRule()
    {
        QFETCH(bool, startedWithOthers);
        QFETCH(QString, mask);
        QFETCH(QString, peer);
        QFETCH(QString, local);
        QFETCH(bool, accepted);
        test::RecordingDesktop desktop;
        ListenerStartedWithOthers = startedWithOthers;
        UpdateOptions([&](TOpciones &o) { o.OthersIPMask = SplitList(mask); });

        const RcptVerdict verdict = myServerCommandRCPT("ana@a.com", peer, local);
        QCOMPARE(verdict.accept, accepted);
        // Acceptance logs the RCPT command and marks busy exactly once. Refusal logs only the peer
        // address and never marks busy.
        if (accepted) {
            QCOMPARE(verdict.errorReply, QByteArray());
            QCOMPARE(desktop.logTexts(), QStringList{"Comando: RCPT TO <ana@a.com>"});
            QCOMPARE(desktop.busyCount(), 1);
        } else {
            QCOMPARE(verdict.errorReply, QByteArray("550 Relay not accepted"));
            QCOMPARE(desktop.logTexts(), QStringList{"Relay denegado a la IP " + peer});
            QCOMPARE(desktop.busyCount(), 0);
        }
    }

    void listChangedWhileRunningAppliesToTheNextRecipient()
    {
        test::RecordingDesktop desktop;
        ListenerStartedWithOthers = true;
        UpdateOptions([](TOpciones &o) { o.OthersIPMask = {"10.0.0.0/255.0.0.0"}; });
        QVERIFY(myServerCommandRCPT("a@b", "10.0.0.5", "192.168.1.2").accept);
        UpdateOptions([](TOpciones &o) {
            o.OthersIPMask = {"192.168.1.0/255.255.255.0"};
            // The AllowOthers change must not make the listener drop the list it started with.
            o.AllowOthers = false; // switched off in the dialog: takes effect at the next start
        });
        QVERIFY(!myServerCommandRCPT("a@b", "10.0.0.5", "192.168.1.2").accept);
    }

    void mailLogsEverySenderAndAccepts()
    {
        test::RecordingDesktop desktop;
        QVERIFY(myServerCommandMAIL("ana@a.com"));
        // An empty sender is accepted and logged with empty brackets.
        QVERIFY(myServerCommandMAIL(""));
        // The byte above 0x7F in the address must reach the log as the character in the UTF-8
        // expected text below.
        QVERIFY(myServerCommandMAIL("ni\xf1o@a.com"));
        QCOMPARE(desktop.logTexts(), (QStringList{"Comando: MAIL FROM <ana@a.com>", "Comando: MAIL FROM <>",
                                                  QString::fromUtf8("Comando: MAIL FROM <niño@a.com>")}));
    }

    // Any user and password are refused.
    void authNeverAccepts() { QVERIFY(!myServerCheckUser("user", "pass")); }
};

QTEST_GUILESS_MAIN(RelayPolicyTest)
#include "tst_relaypolicy.moc"
