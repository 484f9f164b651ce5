// The sender job from spool file to outcome, with scripted exchangers and a
// scripted MX lookup: envelope, rewritten headers, attempts, log lines in
// order, outcomes with their beep, slot and completion.
#include "RecordingDesktop.h"
#include "ScriptedTransport.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "delivery/DkimKey.h"
#include "delivery/SenderJob.h"
#include "delivery/SpoolMessage.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/RetrySchedule.h"
#include <QDir>
#include <QHostInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;
using qp::test::PeerScript;
using qp::test::ScriptedTransport;

namespace {

const QByteArray kMagic = "## quickPost Server Mail File (Type 1.01) ##";
const QString kRefused = QStringLiteral("Socket Error # 10061\r\nConnection refused.");

QByteArray Join(const QList<QByteArray> &lines)
{
    QByteArray out;
    for (const QByteArray &l : lines)
        out += l + "\r\n";
    return out;
}

QByteArray Spool(const QByteArray &marker = "Original", const QList<QByteArray> &headers = {"From: Alice <alice@example.com>", "X-Mailer: Foo", " 2.0", "Subject: hi"},
                 const QList<QByteArray> &body = {"..x", "body"})
{
    return Join(QList<QByteArray>{kMagic, "2", "bob@example.org", "carol@example.org", marker,
                                  "Received: from localhost ([127.0.0.1]) by "}
                + headers + QList<QByteArray>{""} + body + QList<QByteArray>{".", ""});
}

QList<QByteArray> Session()
{
    return QByteArray("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|250 ok\r\n|250 ok\r\n|354 go\r\n|250 queued\r\n").split('|');
}

struct JobFixture {
    QTemporaryDir dir;
    qp::test::RecordingDesktop desktop;
    QList<std::shared_ptr<PeerScript>> exchangers;  // one script per client, in order
    QStringList exchangerNames{QStringLiteral("mx1.example.org"), QStringLiteral("mx2.example.org")};
    QString lookupError;
    bool lookupOk = true;
    QList<int> dispatched;

    explicit JobFixture(int maxRetrys = 3)
    {
        SetProgramDir(dir.path() + QLatin1Char('/'));
        TOpciones options;
        options.MaxRetrys = maxRetrys;
        options.RetryLater = false;
        options.RemoveXMailer = true;
        options.AddHeaders = true;
        options.Headers2Add = {QStringLiteral("X-Added: 1")};
        SetOptions(options);
        ResetRunState();
        ReleaseDeliverySlots();
        CreateDeliverySlots(3);
        QDir().mkpath(QueueDir());
        for (int i = 0; i < 2; ++i)
            exchangers << std::make_shared<PeerScript>();
        SetTransportFactory([this] {
            auto script = exchangers.isEmpty() ? std::make_shared<PeerScript>() : exchangers.takeFirst();
            used << script;
            return std::make_unique<ScriptedTransport>(script);
        });
        SetExchangerLookup([this](const QString &address, int, QStringList &list, QString &error) {
            lookedUp << address;
            error = lookupError;
            if (lookupOk)
                list = exchangerNames;
            return lookupOk;
        });
        SetSenderStarter([this](int n) { dispatched << n; });
    }
    ~JobFixture()
    {
        SetTransportFactory({});
        SetExchangerLookup({});
        SetSenderStarter({});
        ReleaseDeliverySlots();
    }
    QString path(int n) const { return QueueDir() + QString::number(n) + QStringLiteral(".dat"); }
    void write(int n, const QByteArray &bytes)
    {
        QFile f(path(n));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The job as the dispatcher runs it: number handed out, slot taken, run.
    void run(int n)
    {
        {
            QMutexLocker locker(&Counters().lock);
            Counters().WaitingCount += 1;
        }
        QCOMPARE(DrainSlots(1), 1);
        SenderJob(n).run();
    }
    QStringList log() const { return desktop.logTexts(); }
    QList<std::shared_ptr<PeerScript>> used;
    QStringList lookedUp;
};

QString L(int n, const TextEntry &e) { return QStringLiteral("[%1] ").arg(n) + Text(e); }
QString L(int n, const TextEntry &e, const QString &arg)
{
    return QStringLiteral("[%1] ").arg(n) + Format(e, {arg});
}

} // namespace

class TestSenderJob : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void deliveredWithRewrittenHeaders();
    void everyExchangerRefusesThenNotice();
    void secondAttemptSucceeds();
    void outcomes_data();
    void outcomes();
    void noRetriesMeansNoAttempt();
    void wrongFirstLineStaysInQueue_data();
    void wrongFirstLineStaysInQueue();
    void withoutFromHeader();
    void progressLines();
    void throttleHoldKeepsTheSlot();
    void largeMessageStreamedByteForByte();
    void signatureGoesFirst();
    void unusableKeyHoldsTheMessage_data();
    void unusableKeyHoldsTheMessage();
};

void TestSenderJob::deliveredWithRewrittenHeaders()
{
    JobFixture f;
    f.exchangers[0]->sessions = {Session()};
    f.write(1, Spool());
    f.run(1);

    QCOMPARE(f.lookedUp, QStringList{QStringLiteral("bob@example.org")});
    QCOMPARE(f.used.size(), 1);
    const QList<QByteArray> lines = f.used[0]->writtenLines();
    QCOMPARE(lines, (QList<QByteArray>{"EHLO example.com", "RSET", "MAIL FROM:<alice@example.com>",
                                       "RCPT TO:<bob@example.org>", "RCPT TO:<carol@example.org>", "DATA",
                                       "Received: from localhost ([127.0.0.1]) by ",
                                       "From: Alice <alice@example.com>", "Subject: hi", "X-Added: 1",
                                       "X-Server: localhost ", "", "..x", "body", ".", "QUIT"}));
    QCOMPARE(f.used[0]->hosts, QStringList{QStringLiteral("mx1.example.org")});
    QCOMPARE(f.used[0]->limits, QList<int>{6000});
    QCOMPARE(f.log(), (QStringList{L(1, texts::Log013, QStringLiteral("mx1.example.org")), L(1, texts::Log010),
                                   L(1, texts::Log015)}));
    QVERIFY(!QFile::exists(f.path(1)));
    QCOMPARE(f.desktop.beepCount(), 0);
    QCOMPARE(FreeDeliverySlots(), 3);
    QCOMPARE(f.desktop.statusLines().last(), QStringLiteral("1 enviados, 0 esperando"));
    QCOMPARE(f.desktop.idleCount(), 1);
}

// MaxRetrys 3 and two exchangers that refuse: six attempts, then the notice.
void TestSenderJob::everyExchangerRefusesThenNotice()
{
    JobFixture f;
    f.exchangers[0]->connectFailure = kRefused;
    f.exchangers[1]->connectFailure = kRefused;
    f.write(1, Spool());
    f.run(1);

    QStringList expected;
    for (const QString &mx : f.exchangerNames) {
        for (int i = 0; i < 3; ++i)
            expected << L(1, texts::Log013, mx) << L(1, texts::Log014, kRefused);
    }
    expected << L(1, texts::Log016, QStringLiteral("3"));
    QCOMPARE(f.dispatched.size(), 1);
    expected << L(f.dispatched.first(), texts::Log008);
    QCOMPARE(f.log(), expected);
    QCOMPARE(f.desktop.beepCount(), 1);
    QVERIFY(!QFile::exists(f.path(1)));
    QVERIFY(QFile::exists(f.path(f.dispatched.first())));
    QCOMPARE(FreeDeliverySlots(), 3);
}

void TestSenderJob::secondAttemptSucceeds()
{
    JobFixture f;
    f.exchangers[0]->connectFailures = {kRefused, QString()};
    f.exchangers[0]->sessions = {{}, Session()};
    f.write(1, Spool());
    f.run(1);
    QCOMPARE(f.used.size(), 1);  // the second exchanger is never contacted
    QCOMPARE(f.log(), (QStringList{L(1, texts::Log013, QStringLiteral("mx1.example.org")), L(1, texts::Log014, kRefused),
                                   L(1, texts::Log013, QStringLiteral("mx1.example.org")), L(1, texts::Log010),
                                   L(1, texts::Log015)}));
    QVERIFY(!QFile::exists(f.path(1)));
}

// The two failure cases test the notice flag and NoReturnMessages in opposite order.
void TestSenderJob::outcomes_data()
{
    QTest::addColumn<bool>("lookupOk");
    QTest::addColumn<QByteArray>("marker");
    QTest::addColumn<bool>("noReturn");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<bool>("returned");

    QTest::newRow("exchangers failed, notice, keep") << true << QByteArray("Error") << true << L(1, texts::Log020) << false;
    QTest::newRow("exchangers failed, notice") << true << QByteArray("Error") << false << L(1, texts::Log020) << false;
    QTest::newRow("exchangers failed, keep") << true << QByteArray("Original") << true << L(1, texts::Log121) << false;
    QTest::newRow("lookup failed, notice, keep") << false << QByteArray("Error") << true << L(1, texts::Log121) << false;
    QTest::newRow("lookup failed, notice") << false << QByteArray("Error") << false << L(1, texts::Log020) << false;
    QTest::newRow("lookup failed, keep") << false << QByteArray("Original") << true << L(1, texts::Log121) << false;
    QTest::newRow("lookup failed, return") << false << QByteArray("Original") << false << L(1, texts::Log012) << true;
}

void TestSenderJob::outcomes()
{
    QFETCH(bool, lookupOk);
    QFETCH(QByteArray, marker);
    QFETCH(bool, noReturn);
    QFETCH(QString, lastLine);
    QFETCH(bool, returned);

    JobFixture f(1);
    UpdateOptions([noReturn](TOpciones &o) { o.NoReturnMessages = noReturn; });
    f.lookupOk = lookupOk;
    f.lookupError = QStringLiteral("Error al resolver el dominio example.org: no");
    f.exchangers[0]->connectFailure = kRefused;
    f.exchangers[1]->connectFailure = kRefused;
    f.write(1, Spool(marker));
    f.run(1);

    QStringList log = f.log();
    if (returned) {
        QCOMPARE(f.dispatched.size(), 1);
        QCOMPARE(log.takeLast(), L(f.dispatched.first(), texts::Log008));
        QVERIFY(!QFile::exists(f.path(1)));
        QFile notice(f.path(f.dispatched.first()));
        QVERIFY(notice.open(QIODevice::ReadOnly));
        QVERIFY(notice.readAll().contains("\n\r\n\rError al resolver el dominio example.org: no\n\r"));
    } else {
        QVERIFY(f.dispatched.isEmpty());
        QVERIFY(QFile::exists(f.path(1)));
    }
    QCOMPARE(log.last(), lastLine);
    QCOMPARE(f.desktop.beepCount(), 1);
    QCOMPARE(FreeDeliverySlots(), 3);
    // A returned message's notice waits under its new number.
    QCOMPARE(f.desktop.statusLines().last(),
             returned ? QStringLiteral("1 enviados, 1 esperando") : QStringLiteral("1 enviados, 0 esperando"));
}

void TestSenderJob::noRetriesMeansNoAttempt()
{
    JobFixture f(0);
    f.write(1, Spool());
    f.run(1);
    QVERIFY(f.used.size() == 2 && f.used[0]->connects == 0 && f.used[1]->connects == 0);
    QCOMPARE(f.log().first(), L(1, texts::Log016, QStringLiteral("0")));
    QCOMPARE(f.dispatched.size(), 1);
    QFile notice(f.path(f.dispatched.first()));
    QVERIFY(notice.open(QIODevice::ReadOnly));
    QVERIFY(notice.readAll().contains("\n\r\n\r\n\r\n\r\n\r------------------------\r"));  // empty failure text
}

void TestSenderJob::wrongFirstLineStaysInQueue_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("one character differs") << Spool().replace("1.01", "1.02");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("count is no number") << Spool().replace("\r\n2\r\n", "\r\nzwei\r\n");
    QTest::newRow("cut short") << Spool().left(Spool().size() - 5);
}

void TestSenderJob::wrongFirstLineStaysInQueue()
{
    QFETCH(QByteArray, bytes);
    JobFixture f;
    f.write(4, bytes);
    f.run(4);
    QCOMPARE(f.log(), QStringList{Format(texts::Log011, {f.path(4)})});
    QVERIFY(f.log().first().startsWith(QLatin1Char('/')));
    QVERIFY(f.lookedUp.isEmpty());
    QCOMPARE(FreeDeliverySlots(), 3);
    QCOMPARE(f.desktop.statusLines().last(), QStringLiteral("1 enviados, 0 esperando"));
    QFile file(f.path(4));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
}

void TestSenderJob::withoutFromHeader()
{
    JobFixture f;
    f.exchangers[0]->sessions = {Session()};
    f.write(1, Spool("Original", {"Subject: no sender"}));
    f.run(1);
    const QList<QByteArray> lines = f.used[0]->writtenLines();
    QCOMPARE(lines.value(0), "EHLO " + QHostInfo::localHostName().toLatin1());
    QCOMPARE(lines.value(2), QByteArray("MAIL FROM:<>"));
}

// A 100000-byte transfer writes about nine progress lines, each more than 10240
// bytes after the one before.
void TestSenderJob::progressLines()
{
    JobFixture f;
    f.exchangers[0]->sessions = {Session()};
    QList<QByteArray> body;
    for (int i = 0; i < 1000; ++i)
        body << QByteArray(98, 'a' + i % 26);
    f.write(1, Spool("Original", {"From: a@example.com"}, body));
    f.run(1);

    QList<qint64> counts;
    for (const QString &line : f.log()) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^\\[1\\] ([0-9,]+) bytes enviados \\((\\d+)%\\) $")).match(line);
        if (m.hasMatch()) {
            QString digits = m.captured(1);
            QVERIFY(QRegularExpression(QStringLiteral("^\\d{1,3}(,\\d{3})*$")).match(digits).hasMatch());
            counts << digits.remove(QLatin1Char(',')).toLongLong();
        }
    }
    QVERIFY2(counts.size() >= 8 && counts.size() <= 10, qPrintable(QString::number(counts.size())));
    qint64 last = 0;
    for (qint64 c : counts) {
        QVERIFY(c - last > 10240);
        last = c;
    }
    QCOMPARE(f.log().last(), L(1, texts::Log015));
}

void TestSenderJob::throttleHoldKeepsTheSlot()
{
    JobFixture f;
    f.exchangers[0]->sessions = {Session()};
    f.write(1, Spool());
    {
        QMutexLocker locker(&Counters().lock);
        Counters().ThrottleHold = true;
    }
    f.run(1);
    QCOMPARE(FreeDeliverySlots(), 2);
    QVERIFY(!QFile::exists(f.path(1)));
}

// A message of several read blocks goes out byte for byte, and when every
// exchanger refuses it the notice's attachment decodes to the same message.
void TestSenderJob::largeMessageStreamedByteForByte()
{
    QList<QByteArray> body;
    qsizetype size = 0;
    for (int i = 0; size < 5 * LineReader::kBlock; ++i) {
        body << (i % 7 == 0 ? ".." : "") + QByteArray::number(i) + QByteArray(i % 211, char('a' + i % 26));
        size += body.last().size() + 2;
    }
    {
        JobFixture f;
        f.exchangers[0]->sessions = {Session()};
        f.write(1, Spool("Original", {"From: <alice@example.com>", "Subject: big"}, body));
        f.run(1);
        QVERIFY(!QFile::exists(f.path(1)));
        const QByteArray written = f.used[0]->written;
        QVERIFY(written.contains("X-Server: localhost \r\n\r\n" + Join(body) + ".\r\nQUIT\r\n"));
    }
    {
        JobFixture f(1);
        f.exchangers[0]->connectFailure = kRefused;
        f.exchangers[1]->connectFailure = kRefused;
        f.write(1, Spool("Original", {"From: <alice@example.com>", "Subject: big"}, body));
        f.run(1);
        QCOMPARE(f.dispatched.size(), 1);
        QFile notice(f.path(f.dispatched.first()));
        QVERIFY(notice.open(QIODevice::ReadOnly));
        const QByteArray bytes = notice.readAll();
        const qsizetype start = bytes.indexOf("filename=\"message.msg\"\r\n\r\n") + 26;
        const qsizetype end = bytes.indexOf("\r\n\r\n--=_NextPart", start);
        QCOMPARE(QByteArray::fromBase64(bytes.mid(start, end - start)),
                 "From: <alice@example.com>\r\nSubject: big\r\n\r\n" + Join(body));
        QVERIFY(!QFile::exists(QueueDir() + QStringLiteral("1.msg")));
    }
}

QTEST_GUILESS_MAIN(TestSenderJob)
#include "tst_sender_job.moc"

// The signature is the first line after DATA and covers the header as sent:
// the relay's own lines are in place before it is made.
void TestSenderJob::signatureGoesFirst()
{
    JobFixture f;
    QString error;
    UpdateOptions([&](TOpciones &o) {
        o.DKIMDomains = {QStringLiteral("example.com")};
        o.DKIMSelector = QStringLiteral("sel");
        o.DKIMKeyFile = QStringLiteral("dkim.pem");  // in the program directory
    });
    QVERIFY(MakeDkimKey(f.dir.filePath(QStringLiteral("dkim.pem")), DkimKeyType::Ed25519, &error));
    f.exchangers[0]->sessions = {Session()};
    f.write(1, Spool());
    f.run(1);
    const QList<QByteArray> lines = f.used[0]->writtenLines();
    const qsizetype data = lines.indexOf("DATA");
    QVERIFY(lines.value(data + 1).startsWith("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;"));
    QVERIFY(lines.join().contains("h=from:subject:from;"));
    QVERIFY(!QFile::exists(f.path(1)));
    QVERIFY(f.log().contains(QStringLiteral("[1] ") + Format(texts::Log306, {"example.com", "sel", "ed25519-sha256"})));
}

void TestSenderJob::unusableKeyHoldsTheMessage_data()
{
    QTest::addColumn<bool>("retryLater");
    QTest::newRow("deferred") << true;
    QTest::newRow("no retries: returned") << false;
}

// A signature that is due and cannot be made: no lookup, no exchanger, the
// reason in the log and in the queue window; never sent unsigned.
void TestSenderJob::unusableKeyHoldsTheMessage()
{
    QFETCH(bool, retryLater);
    JobFixture f;
    UpdateOptions([&](TOpciones &o) {
        o.RetryLater = retryLater;
        o.DKIMDomains = {QStringLiteral("example.com")};
        o.DKIMSelector = QStringLiteral("sel");
        o.DKIMKeyFile = f.dir.filePath(QStringLiteral("missing.pem"));
    });
    f.write(1, Spool());
    f.run(1);
    QVERIFY(f.lookedUp.isEmpty());
    QVERIFY(f.used.isEmpty());
    const QString reason = Format(texts::Log300, {f.dir.filePath(QStringLiteral("missing.pem")), Text(texts::Log301)});
    QCOMPARE(f.log().value(0), QStringLiteral("[1] ") + reason);
    QVERIFY(!f.log().contains(L(1, texts::Log012)));
    QCOMPARE(QFile::exists(RetryFilePath(1)), retryLater);
}
