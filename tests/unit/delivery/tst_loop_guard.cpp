// The self-delivery guard: which exchangers are this program, what is dropped
// with them, the log lines and the failure when none is left.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "delivery/ExchangerAddresses.h"
#include "delivery/LoopGuard.h"
#include "delivery/SmtpFailure.h"
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

namespace {

// IPv4 values in host order; the tests' listener binds kLoopback and kOwn.
constexpr quint32 kLoopback = 0x7F000001u;   // 127.0.0.1
constexpr quint32 kOwn = 0xC0A80107u;        // 192.168.1.7
constexpr quint32 kOtherLoopback = 0x7F000502u; // 127.0.5.2

// Names of the test world; literals and localhost as the real guard reads them.
QList<QHostAddress> AddressOf(const QString &host)
{
    if (host == QLatin1String("self.example"))  // an unreachable IPv6 address, then this program
        return {QHostAddress(QStringLiteral("2001:db8::1")), QHostAddress(kOwn)};
    // other.example only reaches a loopback address the listener does not bind, so it is never the
    // program itself.
    if (host == QLatin1String("other.example"))
        return {QHostAddress(QStringLiteral("2001:db8::2")), QHostAddress(kOtherLoopback)};
    // A name that resolves to nothing is kept, since no address shows it to be the program.
    if (host == QLatin1String("unknown.example"))
        return {};
    // Every other host goes through the real literal reader, so "LocalHost" and dotted quads with
    // leading zeros behave as they do in the guard.
    return LiteralHostAddresses(host);
}

} // namespace

class LoopGuardTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    // The whole test case runs with the program directory set to a temporary directory.
    void initTestCase() { SetProgramDir(m_dir.path()); }
    // The published listener is cleared after each test, so a listener that one test publishes
    // cannot make a later test see itself.
    void cleanup() { PublishListenerAddresses({}); }

    void dropsItselfAndWhatFollows_data()
    {
        QTest::addColumn<QStringList>("exchangers");
        QTest::addColumn<int>("port");
        QTest::addColumn<QStringList>("kept");
        const QStringList none;
        QTest::newRow("loopback address first") << QStringList{"127.0.0.1", "127.0.5.2"} << 25 << none;
        QTest::newRow("localhost") << QStringList{"LocalHost"} << 25 << none;
        QTest::newRow("unspecified address") << QStringList{"0.0.0.0"} << 25 << none;
        QTest::newRow("own address as the second of a name, after a good one")
            << QStringList{"other.example", "self.example", "127.0.5.3"} << 25 << QStringList{"other.example"};
        QTest::newRow("own address with leading zeros")
            << QStringList{"127.0.5.2", "192.168.001.007"} << 25 << QStringList{"127.0.5.2"};
        QTest::newRow("other loopback addresses stay")
            << QStringList{"127.0.5.2", "127.0.0.2", "unknown.example"} << 25
            << QStringList{"127.0.5.2", "127.0.0.2", "unknown.example"};
        // The listener is on 2525 while delivery uses port 25, so no exchanger is the program
        // itself.
        QTest::newRow("listener on another port: never itself")
            << QStringList{"127.0.0.1", "0.0.0.0"} << 2525 << QStringList{"127.0.0.1", "0.0.0.0"};
    }

    void dropsItselfAndWhatFollows()
    {
        QFETCH(QStringList, exchangers);
        QFETCH(int, port);
        QFETCH(QStringList, kept);
        // The listener binds both test addresses on the row's port; the 25 passed below is the
        // port delivery connects to.
        const ListenerAddresses listener{{kLoopback, kOwn}, quint16(port)};
        QStringList dropped;
        QCOMPARE(DropSelfExchangers(exchangers, listener, 25, AddressOf, &dropped), kept);
        // The dropped list is exactly the input after the kept prefix, because the guard cuts the
        // list at the first exchanger that is the program.
        QCOMPARE(dropped, exchangers.mid(kept.size()));
    }

    // Every address a connection would use, whatever its form.
    void addressesThatAreThisProgram_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("self");
        QTest::newRow("bound address") << "192.168.1.7" << 25 << true;
        QTest::newRow("bound address, other port") << "192.168.1.7" << 587 << false;
        // At the listener's port, the unspecified addresses count as the program.
        QTest::newRow("unspecified") << "0.0.0.0" << 25 << true;
        QTest::newRow("IPv6 unspecified") << "::" << 25 << true;
        QTest::newRow("IPv6 loopback, twin of 127.0.0.1") << "::1" << 25 << true;
        // The IPv4-mapped form is compared as its IPv4 address, 192.168.1.7.
        QTest::newRow("IPv4-mapped bound address") << "::ffff:192.168.1.7" << 25 << true;
        QTest::newRow("another loopback address") << "127.0.5.2" << 25 << false;
        QTest::newRow("another IPv6 address") << "2001:db8::7" << 25 << false;
    }
    void addressesThatAreThisProgram()
    {
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(bool, self);
        const ListenerAddresses listener{{kLoopback, kOwn}, 25};
        QCOMPARE(IsListenerAddress(QHostAddress(address), quint16(port), listener), self);
    }

    // The connection step's check: one address of many is enough to refuse them all.
    void connectionRefusesANameWithAnyAddressOfItsOwn()
    {
        PublishListenerAddresses(ListenerAddressesOf({"127.0.0.1"}, 25));
        const QList<QHostAddress> mixed{QHostAddress(QStringLiteral("2001:db8::1")), QHostAddress(kLoopback)};
        QString refused;
        try {
            // The IPv6 address is not the program but the loopback one is, so the call throws
            // SelfDeliveryFailure for the whole name.
            RefuseSelfAddresses(QStringLiteral("mx.example"), mixed, 25);
        } catch (const SelfDeliveryFailure &failure) {
            refused = failure.text();
        }
        QCOMPARE(refused, QStringLiteral("Servidor de correo descartado, es este mismo programa: mx.example"));
        RefuseSelfAddresses(QStringLiteral("mx.example"), mixed, 2525);  // another port: no throw
        // A loopback address that is not bound does not throw either.
        RefuseSelfAddresses(QStringLiteral("mx.example"), {QHostAddress(kOtherLoopback)}, 25);
    }

    void noListenerNoGuard()
    {
        QStringList dropped;
        QCOMPARE(DropSelfExchangers({"127.0.0.1"}, ListenerAddresses{{}, 25}, 25, AddressOf, &dropped),
                 QStringList{"127.0.0.1"});
        QVERIFY(dropped.isEmpty());
    }

    void guardLogsAndFailsWhenNoneIsLeft()
    {
        // Collects the log lines the guard writes; logTexts reads them back.
        test::RecordingDesktop desktop;
        PublishListenerAddresses(ListenerAddressesOf({"127.0.0.1"}, 25));
        QStringList exchangers{"127.0.5.2", "127.000.000.001", "127.0.5.3"};
        QString failure;
        // The 7 prefixes each log line as "[7]"; the call returns true while some exchanger is
        // left, and the failure stays empty.
        QVERIFY(GuardAgainstSelfDelivery(exchangers, 7, &failure, 25));
        QCOMPARE(exchangers, QStringList{"127.0.5.2"});
        QCOMPARE(desktop.logTexts(),
                 (QStringList{"[7] Servidor de correo descartado, es este mismo programa: 127.0.0.1",
                              "[7] Servidor de correo descartado, menos preferido que este mismo programa: 127.0.5.3"}));
        QVERIFY(failure.isEmpty());

        desktop.clear();
        exchangers = QStringList{"localhost"};
        // When no exchanger is left, the call returns false, fills the failure text and logs it
        // with the same prefix.
        QVERIFY(!GuardAgainstSelfDelivery(exchangers, 8, &failure, 25));
        QVERIFY(exchangers.isEmpty());
        QCOMPARE(failure, QStringLiteral("Ningún servidor de correo utilizable: los servidores de correo del "
                                         "dominio llevan a este mismo programa"));
        QCOMPARE(desktop.logTexts(),
                 (QStringList{"[8] Servidor de correo descartado, es este mismo programa: localhost", "[8] " + failure}));
    }

    void dottedQuadsReachTheTransportInPlainDecimal()
    {
        test::RecordingDesktop desktop;
        // No listener is published here because cleanup cleared it, so nothing is dropped, yet the
        // list comes back in plain decimal: "010" becomes "10" and "009" becomes "9".
        QStringList exchangers{"127.0.32.010", "127.0.32.009"};
        QString failure;
        QVERIFY(GuardAgainstSelfDelivery(exchangers, 1, &failure, 25));
        QCOMPARE(exchangers, (QStringList{"127.0.32.10", "127.0.32.9"}));
    }
};

QTEST_GUILESS_MAIN(LoopGuardTest)
#include "tst_loop_guard.moc"
