// The EHLO name: the configured one, the sender's domain, the machine's name
// or an address literal, and never a dotless word.
#include "delivery/HeloName.h"
#include <QtTest>

using namespace qp;

class TestHeloName : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void choice_data();
    void choice();
    void fallback_data();
    void fallback();
};

void TestHeloName::choice_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QString>("name"); // empty: the fallback once connected
    // True when a name was configured but rejected, so another source supplied the result.
    QTest::addColumn<bool>("ignored");

    QTest::newRow("configured name") << "relay.example.net" << QByteArray("ana@remite.test")
                                     << "relay.example.net" << false;
    QTest::newRow("configured literal")
        << "[192.0.2.1]" << QByteArray("ana@remite.test") << "[192.0.2.1]" << false;
    QTest::newRow("configured IPv6 literal")
        << "[IPv6:2001:db8::1]" << QByteArray() << "[IPv6:2001:db8::1]" << false;
    // With nothing configured, the part of the sender after @ is used when it holds a dot.
    QTest::newRow("sender's domain") << "" << QByteArray("ana@remite.test") << "remite.test" << false;
    QTest::newRow("sender's literal") << "" << QByteArray("ana@[192.0.2.9]") << "[192.0.2.9]" << false;
    // An empty result means the caller must use FallbackHeloName once the connection gives it a
    // local address.
    QTest::newRow("null sender") << "" << QByteArray() << "" << false;
    // localhost has no dot, so it is refused like any dotless word.
    QTest::newRow("dotless sender domain") << "" << QByteArray("ana@localhost") << "" << false;
    QTest::newRow("sender without @") << "" << QByteArray("ana") << "" << false;
    // A domain with non-ASCII bytes is not used.
    QTest::newRow("UTF-8 sender domain") << "" << QByteArray("ana@caf\xc3\xa9.test") << "" << false;
    // The dotless "vm" is flagged as ignored, and the sender's domain still supplies the name.
    QTest::newRow("dotless configured, sender used")
        << "vm" << QByteArray("ana@remite.test") << "remite.test" << true;
    QTest::newRow("configured with a blank") << "a b.test" << QByteArray() << "" << true;
    // 300 is out of range for an octet, so the literal is refused.
    QTest::newRow("configured bad literal") << "[300.1.1.1]" << QByteArray() << "" << true;
    // A label may not begin with a hyphen; with no sender either, the result is empty and the
    // caller falls back.
    QTest::newRow("label starting with a hyphen") << "-x.test" << QByteArray() << "" << true;
}

void TestHeloName::choice()
{
    QFETCH(QString, configured);
    QFETCH(QByteArray, sender);
    QFETCH(QString, name);
    QFETCH(bool, ignored);
    const HeloChoice choice = ChooseHeloName(configured, sender);
    QCOMPARE(choice.name, name);
    QCOMPARE(choice.configuredIgnored, ignored);
}

void TestHeloName::fallback_data()
{
    QTest::addColumn<QString>("machine");
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("name");
    QTest::newRow("machine name with a dot") << "pc.example.net"
                                             << "192.0.2.1"
                                             << "pc.example.net";
    // A dotless machine name is never used; the local address is put in brackets instead.
    QTest::newRow("dotless machine, IPv4") << "vm"
                                           << "192.0.2.1"
                                           << "[192.0.2.1]";
    // An IPv6 local address gets the IPv6: tag inside the brackets.
    QTest::newRow("dotless machine, IPv6") << "vm"
                                           << "2001:db8::1"
                                           << "[IPv6:2001:db8::1]";
    // With no local address known, the fallback is the loopback literal.
    QTest::newRow("no local address known") << "vm"
                                            << ""
                                            << "[127.0.0.1]";
}

void TestHeloName::fallback()
{
    QFETCH(QString, machine);
    QFETCH(QString, local);
    QFETCH(QString, name);
    QCOMPARE(FallbackHeloName(machine, local), name);
}

QTEST_GUILESS_MAIN(TestHeloName)
#include "tst_helo_name.moc"
