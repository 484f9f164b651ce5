// Every log text that carries outside text (a client's address, a DNS name, an
// exchanger's name or reply, a settings value, a name in the queue) is driven
// through the code that writes it, with a text that tries to forge a log line
// of its own and to steer a terminal: no line that reaches the log holds an
// escape character, none starts with the forged text, and the outside text
// shows in one of them escaped. Not here: texts whose outside part cannot hold
// a control character by the time it is written (a recipient past the limit
// has passed the address parser; the cached domain, a DNS server, a dropped
// own exchanger are host names or addresses).
#include "../delivery/ScriptedTransport.h"
#include "../dns/ScriptedDnsPeer.h"
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "delivery/SenderJob.h"
#include "dns/DnsServers.h"
#include "dns/MxLookup.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include "smtpd/RelayPolicy.h"
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

using namespace qp;
using namespace qp::test;

namespace {

// A forged line (as the file writes them) and a terminal's "clear screen".
const QByteArray kHostile = "x\r\n[2030/01/01, 00:00:00] [1] Mensaje enviado correctamente\x1b[2J";
const QString kEscapedTail = QStringLiteral("Mensaje enviado correctamente\\x1B[2J");
const QString kDnsPeer = QStringLiteral("127.0.47.1");

using Driver = std::function<void(const QTemporaryDir &dir)>;

// The lines a text makes in the view and the file: a line break of the
// program's own (a socket error's text) starts a new one.
QStringList PhysicalLines(const QStringList &texts)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    QStringList lines;
    for (const QString &text : texts)
        lines += text.split(lineBreak);
    return lines;
}

// One spool file to example.org, delivered by a job whose exchangers and
// peer the row chooses.
void RunJob(const QStringList &exchangers, std::shared_ptr<PeerScript> peer)
{
    QFile spool(SpoolFilePath(1));
    QVERIFY(spool.open(QIODevice::WriteOnly));
    spool.write(SpoolHeaderBlock({"bob@example.org"}, SpoolMarkerOriginal) +
                "From: a@example.com\r\n\r\nhi\r\n.\r\n\r\n");
    spool.close();
    SetTransportFactory([peer] { return std::make_unique<ScriptedTransport>(peer); });
    SetExchangerLookup([exchangers](const QString &, int, QStringList &list, QString &) {
        list = exchangers;
        return true;
    });
    {
        QMutexLocker locker(&Counters().lock);
        Counters().WaitingCount += 1;
    }
    QCOMPARE(DrainSlots(1), 1);
    SenderJob(1).run();
    SetTransportFactory({});
    SetExchangerLookup({});
}

std::shared_ptr<PeerScript> Refusing()
{
    auto peer = std::make_shared<PeerScript>();
    peer->connectFailure = QStringLiteral("Socket Error # 10061\r\nConnection refused.");
    return peer;
}

void LookUp(const QString &address, PeerReply (*reply)(const QByteArray &query))
{
    ScriptedDnsPeer peer(QHostAddress(kDnsPeer), 53,
                         [reply](const QByteArray &query) { return QList<PeerReply>{reply(query)}; });
    QCOMPARE(peer.port(), quint16(53));
    UpdateOptions([](TOpciones &o) {
        o.DNSDetection = true;
        o.DNSServers = {kDnsPeer};
        o.MaxRetrys = 1;
        o.DNSTimeout = 5;
    });
    ChooseDNSServers(false);
    QStringList exchangers;
    QString error;
    LookUpExchangers(address, 1, exchangers, error);
}

} // namespace

Q_DECLARE_METATYPE(Driver)

class LogEscapingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void outsideTextIsEscaped_data()
    {
        QTest::addColumn<QString>("text"); // the log text the line must be made of
        QTest::addColumn<Driver>("driver");
        QTest::newRow("MAIL FROM") << Text(texts::Log003)
                                   << Driver([](const QTemporaryDir &) { myServerCommandMAIL(kHostile); });
        QTest::newRow("RCPT TO") << Text(texts::Log002) << Driver([](const QTemporaryDir &) {
            myServerCommandRCPT(kHostile, QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1"));
        });
        QTest::newRow("exchanger connected to")
            << Text(texts::Log013)
            << Driver([](const QTemporaryDir &) { RunJob({QString::fromLatin1(kHostile)}, Refusing()); });
        QTest::newRow("exchanger's reply") << Text(texts::Log014) << Driver([](const QTemporaryDir &) {
            auto peer = std::make_shared<PeerScript>();
            peer->replies = {"220 hi\r\n", "250 mx\r\n", "250 ok\r\n",
                             "550-" + kHostile + "\r\n550 5.1.1 no\r\n"};
            RunJob({QStringLiteral("mx.example.org")}, peer);
        });
        QTest::newRow("STARTTLS refused") << Text(texts::Log135) << Driver([](const QTemporaryDir &) {
            auto peer = std::make_shared<PeerScript>();
            peer->sessions = {
                {"220 hi\r\n", "250-mx\r\n250 STARTTLS\r\n", "454-" + kHostile + "\r\n454 4.7.0 no\r\n"}};
            peer->connectFailures = {QString(),
                                     QStringLiteral("Socket Error # 10061\r\nConnection refused.")};
            RunJob({QStringLiteral("mx.example.org")}, peer);
        });
        QTest::newRow("password file") << Text(texts::Log137) << Driver([](const QTemporaryDir &dir) {
            UpdateOptions([&](TOpciones &o) {
                o.SmartHost = QStringLiteral("smtp.example.org");
                o.SmartHostUser = QStringLiteral("user");
                o.SmartHostPasswordFile = dir.filePath(QString::fromLatin1(kHostile));
            });
            RunJob({QStringLiteral("smtp.example.org")}, Refusing());
        });
        QTest::newRow("name in the queue") << Text(texts::Log152) << Driver([](const QTemporaryDir &) {
            QFile odd(QueueDir() + QString::fromLatin1(kHostile).replace(u'/', u'-'));
            QVERIFY(odd.open(QIODevice::WriteOnly));
            odd.close();
            HoldSpooling();
            RecoverQueue();
        });
        QTest::newRow("exchanger name from DNS") << Text(texts::Log125) << Driver([](const QTemporaryDir &) {
            LookUp(QStringLiteral("bob@example.org"), [](const QByteArray &query) {
                return PeerReply{DnsReply(query, 0, {DnsMx(10, kHostile)}), {}, 0};
            });
        });
        const auto lookUpNoSuchDomain = [](const QTemporaryDir &) {
            LookUp(QStringLiteral("bob@") + QString::fromLatin1(kHostile), [](const QByteArray &query) {
                return PeerReply{DnsReply(query, 3, {}), {}, 0};
            });
        };
        QTest::newRow("domain looked up") << Text(texts::Log017) << Driver(lookUpNoSuchDomain);
        QTest::newRow("domain that does not exist") << Text(texts::Log007) << Driver(lookUpNoSuchDomain);
        QTest::newRow("domain without mail") << Text(texts::Log132) << Driver([](const QTemporaryDir &) {
            LookUp(QStringLiteral("bob@") + QString::fromLatin1(kHostile), [](const QByteArray &query) {
                return PeerReply{DnsReply(query, 0, {DnsMx(0, "")}), {}, 0};
            });
        });
    }

    void outsideTextIsEscaped()
    {
        QFETCH(QString, text);
        QFETCH(Driver, driver);
        QTemporaryDir dir;
        SetProgramDir(dir.path() + QLatin1Char('/'));
        TOpciones options;
        options.RetryLater = false;
        options.MaxRetrys = 1;
        SetOptions(options);
        ResetRunState();
        CreateDeliverySlots(1);
        SetSenderStarter([](int) {});
        QDir().mkpath(QueueDir());
        RecordingDesktop desktop;

        driver(dir);

        SetSenderStarter({});
        ReleaseDeliverySlots();
        const QString fixed = text.left(text.indexOf(QLatin1String("%s")));
        bool shown = false;
        for (const QString &line : PhysicalLines(desktop.logTexts())) {
            QVERIFY2(!line.startsWith(QLatin1String("[2030/")) && !line.contains(QChar(0x1B)),
                     qPrintable(line));
            shown = shown || (line.contains(fixed) && line.contains(kEscapedTail));
        }
        QVERIFY2(shown, qPrintable(desktop.logTexts().join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(LogEscapingTest)
#include "tst_log_escaping.moc"
