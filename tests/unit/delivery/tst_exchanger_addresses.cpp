// The addresses the connection step tries: literals read without a resolver,
// and the families interleaved in the order Happy Eyeballs starts them.
#include "delivery/ExchangerAddresses.h"
#include <QtTest>

using namespace qp;

namespace {

QStringList Texts(const QList<QHostAddress> &addresses)
{
    QStringList out;
    for (const QHostAddress &a : addresses)
        out << a.toString();
    return out;
}

QList<QHostAddress> Addresses(const QStringList &texts)
{
    QList<QHostAddress> out;
    for (const QString &t : texts)
        out << QHostAddress(t);
    return out;
}

} // namespace

class TestExchangerAddresses : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void literals_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QStringList>("addresses");
        QTest::newRow("localhost in any case") << "LocalHost" << QStringList{"127.0.0.1"};
        // The zeros are read as decimal, not octal: "010" becomes 10, so the expected text is
        // 127.0.10.1.
        QTest::newRow("dotted quad with leading zeros") << "127.000.010.001" << QStringList{"127.0.10.1"};
        // A bracketed address, as written in an SMTP address literal, loses its brackets and reads
        // as the bare IPv6 address.
        QTest::newRow("IPv6 in brackets") << "[2001:db8::1]" << QStringList{"2001:db8::1"};
        QTest::newRow("IPv6 address literal") << "[IPv6:2001:db8::2]" << QStringList{"2001:db8::2"};
        QTest::newRow("bare IPv6") << "::1" << QStringList{"::1"};
        QTest::newRow("a name") << "mx.example.org" << QStringList{};
        // Three parts are not a dotted quad, so the text counts as a name and yields no address;
        // only a resolver could answer it.
        QTest::newRow("three numbers are a name") << "1.2.3" << QStringList{};
    }
    void literals()
    {
        QFETCH(QString, host);
        QFETCH(QStringList, addresses);
        QCOMPARE(Texts(LiteralHostAddresses(host)), addresses);
    }

    void familiesInterleaved_data()
    {
        QTest::addColumn<QStringList>("sorted");
        QTest::addColumn<QStringList>("tried");
        QTest::newRow("IPv6 first") << QStringList{"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1"}
                                    << QStringList{"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"};
        QTest::newRow("IPv4 first") << QStringList{"192.0.2.1", "192.0.2.2", "2001:db8::1"}
                                    << QStringList{"192.0.2.1", "2001:db8::1", "192.0.2.2"};
        // With a single family nothing moves, and an empty list gives an empty list.
        QTest::newRow("one family") << QStringList{"192.0.2.1", "192.0.2.2"}
                                    << QStringList{"192.0.2.1", "192.0.2.2"};
        QTest::newRow("none") << QStringList{} << QStringList{};
    }
    void familiesInterleaved()
    {
        QFETCH(QStringList, sorted);
        QFETCH(QStringList, tried);
        QCOMPARE(Texts(InterleaveFamilies(Addresses(sorted))), tried);
    }
};

QTEST_GUILESS_MAIN(TestExchangerAddresses)
#include "tst_exchanger_addresses.moc"
