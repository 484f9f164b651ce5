// The sender job from spool file to outcome, with scripted exchangers and a
// scripted MX lookup: envelope, rewritten headers, attempts, log lines in
// order, outcomes with their beep, slot and completion.
#include "RecordingDesktop.h"
#include "ScriptedTransport.h"
#include "core/Cp1252.h"
#include "core/Clock.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "delivery/DkimKey.h"
#include "delivery/LoginRefusal.h"
#include "delivery/SenderJob.h"
#include "delivery/SpoolMessage.h"
#include "dns/ExchangerCache.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "queue/QueueActivity.h"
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

// Same first line as every spool file written here; one changed character makes the job refuse the
// file.
const QByteArray kMagic = "## quickPost Server Mail File (Type 1.01) ##";
// Connect failure the scripted exchangers report; it shows up in Log014 lines and, once the
// message is returned, in the notice text.
const QString kRefused = QStringLiteral("Socket Error # 10061\r\nConnection refused.");

// Ends every line with CRLF, the last one included; a trailing "" adds one bare CRLF.
QByteArray Join(const QList<QByteArray> &lines)
{
    QByteArray out;
    for (const QByteArray &l : lines)
        out += l + "\r\n";
    return out;
}

// Builds a spool for bob and carol (count 2) whose header section starts with the reception
// Received line. By default it holds an X-Mailer header with a continuation " 2.0", both dropped
// on delivery since RemoveXMailer is on, and a dot-stuffed body line "..x" that goes out as
// stored.
QByteArray Spool(const QByteArray &marker = "Original", const QList<QByteArray> &headers = {"From: Alice <alice@example.com>", "X-Mailer: Foo", " 2.0", "Subject: hi"},
                 const QList<QByteArray> &body = {"..x", "body"})
{
    return Join(QList<QByteArray>{kMagic, "2", "bob@example.org", "carol@example.org", marker,
                                  "Received: from localhost ([127.0.0.1]) by "}
                + headers + QList<QByteArray>{""} + body + QList<QByteArray>{".", ""});
}

// Replies in the order the delivery reads them: greeting, EHLO, RSET, MAIL, RCPT for bob, RCPT for
// carol, DATA (354) and the reply to the final dot. Indexes 0 to 7 are what SessionFailingAt
// replaces. Splitting on '|' keeps each reply's CRLF. No reply to QUIT is scripted.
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

    // Options for every test: RetryLater off, so a failed message is returned rather than
    // deferred; X-Mailer removal on; one header to add. maxRetrys sets the attempts per exchanger.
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
        // Releasing before creating leaves exactly three free slots, whatever an earlier test
        // left, and tests compare FreeDeliverySlots with that after a run.
        ReleaseDeliverySlots();
        CreateDeliverySlots(3);
        QDir().mkpath(QueueDir());
        // One script for each of the two exchanger names.
        for (int i = 0; i < 2; ++i)
            exchangers << std::make_shared<PeerScript>();
        // Hands out the scripts in order, and a blank script once they run out. Each one handed
        // out is kept in used, so a test can count connections and read what was written.
        SetTransportFactory([this] {
            auto script = exchangers.isEmpty() ? std::make_shared<PeerScript>() : exchangers.takeFirst();
            used << script;
            return std::make_unique<ScriptedTransport>(script);
        });
        // Records each address looked up and always passes lookupError back. It fills the list
        // with exchangerNames only when lookupOk is set, and ignores the int argument.
        SetExchangerLookup([this](const QString &address, int, QStringList &list, QString &error) {
            lookedUp << address;
            error = lookupError;
            if (lookupOk)
                list = exchangerNames;
            return lookupOk;
        });
        // Records the number of each file the job hands to a sender, such as a notice, instead of
        // starting one.
        SetSenderStarter([this](int n) { dispatched << n; });
    }
    // The hooks capture this, so they are cleared before the fixture is destroyed; the slots are
    // released for the next fixture.
    ~JobFixture()
    {
        SetTransportFactory({});
        SetExchangerLookup({});
        SetSenderStarter({});
        ReleaseDeliverySlots();
    }
    // Spool file of number n in the queue.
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
            // Does the dispatcher's part: counts one more waiting message and takes one slot. The
            // job gives the slot back when done, so tests see 3 free again, except under
            // ThrottleHold.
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

// The form of a job's log line: "[n] " and then the translated text, with or without one argument.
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
    void addressOfThisProgramEndsTheList_data();
    void addressOfThisProgramEndsTheList();
    void everyExchangerFailedForgetsTheCachedList_data();
    void everyExchangerFailedForgetsTheCachedList();
    void replyClassAndStage_data();
    void replyClassAndStage();
    void recipientsRefusedForGoodAreNamedWhileTheOthersGetIt();
    void nullSenderGetsNoNotice();
    void clientEnvelopeIsDelivered();
    void refusedLoginWaitsAcrossQueuedFiles();
    void eachSenderLeavesByItsAccount_data();
    void eachSenderLeavesByItsAccount();
    void refusedLoginHoldsOnlyItsAccount();
    void tokenTroubleIsATemporaryFailure();
    void signatureGoesFirst();
    void unusableKeyHoldsTheMessage_data();
    void unusableKeyHoldsTheMessage();
    void verifiedTlsFailureWaitsNamedWithItsReason_data();
    void verifiedTlsFailureWaitsNamedWithItsReason();
};

void TestSenderJob::deliveredWithRewrittenHeaders()
{
    JobFixture f;
    f.exchangers[0]->sessions = {Session()};
    f.write(1, Spool());
    f.run(1);

    // Only the first recipient's address is looked up.
    QCOMPARE(f.lookedUp, QStringList{QStringLiteral("bob@example.org")});
    QCOMPARE(f.used.size(), 1);
    const QList<QByteArray> lines = f.used[0]->writtenLines();
    // EHLO takes the domain of the From address. The Received line stays, X-Mailer and its
    // continuation go, X-Added and X-Server come last in the header section, the body keeps its
    // dot stuffing, and QUIT follows the end mark.
    QCOMPARE(lines, (QList<QByteArray>{"EHLO example.com", "RSET", "MAIL FROM:<alice@example.com>",
                                       "RCPT TO:<bob@example.org>", "RCPT TO:<carol@example.org>", "DATA",
                                       "Received: from localhost ([127.0.0.1]) by ",
                                       "From: Alice <alice@example.com>", "Subject: hi", "X-Added: 1",
                                       "X-Server: localhost ", "", "..x", "body", ".", "QUIT"}));
    QCOMPARE(f.used[0]->hosts, QStringList{QStringLiteral("mx1.example.org")});
    QCOMPARE(f.used[0]->limits, QList<int>{6000});
    QCOMPARE(f.log(), (QStringList{L(1, texts::Log013, QStringLiteral("mx1.example.org")), L(1, texts::Log010),
                                   L(1, texts::Log015)}));
    // Delivered: the spool file is gone, there is no beep, the slot is back, and the status line
    // and idle count are updated.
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
    // Each exchanger gets all MaxRetrys attempts before the next one: mx1 three times, then mx2
    // three times, six connect lines and six failures.
    for (const QString &mx : f.exchangerNames) {
        for (int i = 0; i < 3; ++i)
            expected << L(1, texts::Log013, mx) << L(1, texts::Log014, kRefused);
    }
    // Log016 names MaxRetrys; the line after it is logged under the notice's own number.
    expected << L(1, texts::Log016, QStringLiteral("3"));
    QCOMPARE(f.dispatched.size(), 1);
    expected << L(f.dispatched.first(), texts::Log008);
    QCOMPARE(f.log(), expected);
    QCOMPARE(f.desktop.beepCount(), 1);
    // The original leaves the queue, and the notice waits under the number handed to the starter.
    QVERIFY(!QFile::exists(f.path(1)));
    QVERIFY(QFile::exists(f.path(f.dispatched.first())));
    QCOMPARE(FreeDeliverySlots(), 3);
}

void TestSenderJob::secondAttemptSucceeds()
{
    JobFixture f;
    // connectFailures applies per connection: the first is refused, and the second, empty,
    // connects. sessions are indexed the same way, so the first is empty.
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
    // The marker "Error" marks a notice, which is never returned; only the row with a failed
    // lookup, an original and NoReturnMessages off ends in a returned message. With
    // NoReturnMessages on, a notice whose exchangers all failed logs Log020, while one whose
    // lookup failed logs Log121.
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

    // One attempt per exchanger keeps each row's log short.
    JobFixture f(1);
    UpdateOptions([noReturn](TOpciones &o) { o.NoReturnMessages = noReturn; });
    f.lookupOk = lookupOk;
    // Set for every row, but it matters only when the lookup fails, and then it becomes the
    // notice's failure text.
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
        // The lookup error is the failure text, framed by the text part's "\n\r" separators.
        QVERIFY(notice.readAll().contains("\n\r\n\rError al resolver el dominio example.org: no\n\r"));
    } else {
        QVERIFY(f.dispatched.isEmpty());
        QVERIFY(QFile::exists(f.path(1)));
    }
    QCOMPARE(log.last(), lastLine);
    QCOMPARE(f.desktop.beepCount(), 1);
    QCOMPARE(FreeDeliverySlots(), 3);
    // Only a file that stays is remembered for the queue window.
    QCOMPARE(QueueActivitySnapshot().contains(1), !returned);
    // A returned message's notice waits under its new number.
    QCOMPARE(f.desktop.statusLines().last(),
             returned ? QStringLiteral("1 enviados, 1 esperando") : QStringLiteral("1 enviados, 0 esperando"));
}

void TestSenderJob::noRetriesMeansNoAttempt()
{
    JobFixture f(0);
    f.write(1, Spool());
    f.run(1);
    // The factory is still called for both exchangers, but neither connects.
    QVERIFY(f.used.size() == 2 && f.used[0]->connects == 0 && f.used[1]->connects == 0);
    QCOMPARE(f.log().first(), L(1, texts::Log016, QStringLiteral("0")));
    QCOMPARE(f.dispatched.size(), 1);
    QFile notice(f.path(f.dispatched.first()));
    QVERIFY(notice.open(QIODevice::ReadOnly));
    // Nothing lies between the separators: the failure text is empty.
    QVERIFY(notice.readAll().contains("\n\r\n\r\n\r\n\r\n\r------------------------\r"));  // empty failure text
}

void TestSenderJob::wrongFirstLineStaysInQueue_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Rows: the magic line off by one character, an empty file, a count that is no number, and a
    // file cut short before its end mark.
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
    // The line carries the file's full path and no "[n]" prefix.
    QCOMPARE(f.log(), QStringList{Format(texts::Log011, {f.path(4)})});
    QVERIFY(f.log().first().startsWith(QLatin1Char('/')));
    // There is no lookup, the slot comes back, and the file keeps its bytes.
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
    // Never a dotless name: receivers that check it would refuse the mail.
    const QByteArray machine = QHostInfo::localHostName().toLatin1();
    QCOMPARE(lines.value(0), "EHLO " + (machine.contains('.') ? machine : QByteArray("[127.0.0.1]")));
    // With no From header, the envelope sender is empty.
    QCOMPARE(lines.value(2), QByteArray("MAIL FROM:<>"));
}

// A 100000-byte transfer writes about nine progress lines, each more than 10240
// bytes after the one before.
void TestSenderJob::progressLines()
{
    JobFixture f;
    f.exchangers[0]->sessions = {Session()};
    QList<QByteArray> body;
    // 1000 lines of 98 characters plus CRLF make a 100000-byte body. Lines more than 10240 bytes
    // apart allow about 9 of them, since 100000 / 10240 is about 9.8, and the check allows one
    // either way.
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
            // Commas must group the digits by three, as in 10,240.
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
    // The progress lines all come before the delivered line.
    QCOMPARE(f.log().last(), L(1, texts::Log015));
}

void TestSenderJob::throttleHoldKeepsTheSlot()
{
    JobFixture f;
    f.exchangers[0]->sessions = {Session()};
    f.write(1, Spool());
    {
        QMutexLocker locker(&Counters().lock);
        // With ThrottleHold set, the job does not give its slot back: two are free instead of
        // three, though the message was delivered.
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
    // Every seventh line starts with the stored ".." of a dot-stuffed line, and the lengths cycle
    // through 0 to 210 letters. The loop stops past five LineReader blocks, so the job reads the
    // spool in several pieces.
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
        // The body goes out exactly as stored, with its dots doubled, after the added headers and
        // before the end mark and QUIT.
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
        // The attachment holds the header section and the body as stored: no Received line of
        // reception, no end mark.
        QCOMPARE(QByteArray::fromBase64(bytes.mid(start, end - start)),
                 "From: <alice@example.com>\r\nSubject: big\r\n\r\n" + Join(body));
        // The copy 1.msg made for the notice does not outlast the job.
        QVERIFY(!QFile::exists(QueueDir() + QStringLiteral("1.msg")));
    }
}

// The connection step found an address of this program among an exchanger's:
// that exchanger and every one after it are dropped; when it was the first,
// the message is a loop and goes back.
void TestSenderJob::addressOfThisProgramEndsTheList_data()
{
    QTest::addColumn<bool>("firstIsSelf");
    QTest::addColumn<QStringList>("expected");
    const QString mx1 = QStringLiteral("mx1.example.org"), mx2 = QStringLiteral("mx2.example.org");
    QTest::newRow("the first exchanger")
        << true
        << QStringList{L(1, texts::Log013, mx1), L(1, texts::Log126, mx1), L(1, texts::Log128, mx2), L(1, texts::Log127),
                       L(1, texts::Log012)};
    QTest::newRow("the second, after the first refused")
        << false
        << QStringList{L(1, texts::Log013, mx1), L(1, texts::Log014, kRefused), L(1, texts::Log013, mx2),
                       L(1, texts::Log126, mx2), L(1, texts::Log016, QStringLiteral("1"))};
}

void TestSenderJob::addressOfThisProgramEndsTheList()
{
    QFETCH(bool, firstIsSelf);
    QFETCH(QStringList, expected);
    JobFixture f(1);
    if (firstIsSelf) {
        // The scripted failure "<self>" stands for the connection step finding an address of this
        // program among the exchanger's.
        f.exchangers[0]->connectFailures = {QStringLiteral("<self>")};
    } else {
        f.exchangers[0]->connectFailure = kRefused;
        f.exchangers[1]->connectFailures = {QStringLiteral("<self>")};
    }
    f.write(1, Spool());
    f.run(1);
    QStringList log = f.log();
    QCOMPARE(f.dispatched.size(), 1);
    QCOMPARE(log.takeLast(), L(f.dispatched.first(), texts::Log008));
    QCOMPARE(log, expected);
    // When the first exchanger is this program, the second is never created; otherwise both are.
    QCOMPARE(f.used.size(), firstIsSelf ? 1 : 2);
    QFile notice(f.path(f.dispatched.first()));
    QVERIFY(notice.open(QIODevice::ReadOnly));
    // The notice gives the reason: for a loop, the Log127 text in Windows-1252; otherwise, mx1's
    // refusal.
    const QByteArray why = firstIsSelf ? toCp1252(Text(texts::Log127)) : kRefused.toLatin1();
    QVERIFY(notice.readAll().contains(why));
}

// A list every exchanger of which failed is not kept till midnight: the next
// attempt asks DNS again. A delivered message leaves it as it is.
void TestSenderJob::everyExchangerFailedForgetsTheCachedList_data()
{
    QTest::addColumn<bool>("delivered");
    QTest::newRow("every exchanger refused") << false;
    QTest::newRow("delivered") << true;
}

void TestSenderJob::everyExchangerFailedForgetsTheCachedList()
{
    QFETCH(bool, delivered);
    JobFixture f(1);
    // The cache entry exists before the run.
    WriteExchangerCache(QStringLiteral("example.org"), f.exchangerNames);
    QStringList cached;
    QVERIFY(ReadExchangerCache(QStringLiteral("example.org"), cached));
    if (delivered) {
        f.exchangers[0]->sessions = {Session()};
    } else {
        f.exchangers[0]->connectFailure = kRefused;
        f.exchangers[1]->connectFailure = kRefused;
    }
    f.write(1, Spool());
    f.run(1);
    // Delivered or returned, file 1 leaves the queue either way, since RetryLater is off.
    QCOMPARE(QFile::exists(f.path(1)), false);
    cached.clear();
    // The entry can still be read only after a delivery.
    QCOMPARE(ReadExchangerCache(QStringLiteral("example.org"), cached), delivered);
}

// Session() with the reply at index `stage` replaced.
QList<QByteArray> SessionFailingAt(int stage, const QByteArray &reply)
{
    // Everything after the failing reply is cut off, so the exchange cannot go past it: stage 3
    // leaves the greeting, EHLO, RSET and the failing MAIL reply.
    QList<QByteArray> replies = Session();
    replies[stage] = reply;
    return replies.mid(0, stage + 1);
}

// A 5xx ends the delivery at once, wherever it comes: no second attempt, no
// other exchanger. A 4xx keeps every attempt on every exchanger.
void TestSenderJob::replyClassAndStage_data()
{
    QTest::addColumn<int>("stage");  // index of the failing reply in Session()
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("connects");

    const struct {
        const char *name;
        int stage;
    } stages[] = {{"greeting", 0}, {"MAIL", 3}, {"DATA", 6}, {"final dot", 7}};
    for (const auto &stage : stages) {
        // A 5xx gives one connection in all; a 4xx gives 3 attempts on each of the 2 exchangers, 6
        // in all.
        QTest::addRow("%s 5xx", stage.name) << stage.stage << QByteArray("554 5.7.1 refused\r\n") << 1;
        QTest::addRow("%s 4xx", stage.name) << stage.stage << QByteArray("451 4.3.0 busy\r\n") << 6;
    }
    // Both recipients refused: the envelope as a whole is refused for good.
    QTest::newRow("RCPT 5xx") << 4 << QByteArray("550 5.1.1 no such user\r\n") << 1;
    QTest::newRow("RCPT 4xx") << 4 << QByteArray("450 4.2.1 try later\r\n") << 6;
}

void TestSenderJob::replyClassAndStage()
{
    QFETCH(int, stage);
    QFETCH(QByteArray, reply);
    QFETCH(int, connects);
    JobFixture f;
    // Each exchanger holds one session per attempt, three in all, each failing at the same stage.
    for (const auto &exchanger : f.exchangers) {
        QList<QByteArray> session = SessionFailingAt(stage, reply);
        if (stage == 4)
            session << reply;  // the second recipient is refused alike
        exchanger->sessions = {session, session, session};
    }
    f.write(1, Spool());
    f.run(1);

    int made = 0;
    for (const auto &script : f.used)
        made += script->connects;
    QCOMPARE(made, connects);
    const bool permanent = reply.startsWith('5');
    // A refusal for good logs Log185; temporary failures end with Log016 naming 3 attempts.
    QVERIFY(f.log().contains(permanent ? L(1, texts::Log185) : L(1, texts::Log016, QStringLiteral("3"))));
    QCOMPARE(f.dispatched.size(), 1);  // returned either way: RetryLater is off here
}

void TestSenderJob::recipientsRefusedForGoodAreNamedWhileTheOthersGetIt()
{
    JobFixture f;
    QList<QByteArray> session = Session();
    // Only bob is refused; carol's RCPT still gets 250.
    session[4] = "550 5.1.1 <bob@example.org>: no such user\r\n";
    f.exchangers[0]->sessions = {session};
    f.write(1, Spool());
    f.run(1);

    // Delivery goes on for carol: DATA is sent and the delivered line is logged.
    const QList<QByteArray> lines = f.used[0]->writtenLines();
    QVERIFY(lines.contains("RCPT TO:<carol@example.org>"));
    QVERIFY(lines.contains("DATA"));
    QVERIFY(f.log().contains(L(1, texts::Log015)));
    QVERIFY(f.log().contains(L(1, texts::Log184, QStringLiteral("bob@example.org"))));
    QCOMPARE(f.dispatched.size(), 1);
    QFile notice(f.path(f.dispatched.first()));
    QVERIFY(notice.open(QIODevice::ReadOnly));
    const QByteArray text = notice.readAll();
    // The notice names only the refused recipient, followed by the exchanger's reply; carol has no
    // line in it.
    QVERIFY(text.contains("bob@example.org: 5.1.1 <bob@example.org>: no such user"));
    QVERIFY(!text.contains("carol@example.org:"));
    QVERIFY(!QFile::exists(f.path(1)));
    // The partial delivery ends the job: the second exchanger is never used.
    QCOMPARE(f.used.size(), 1);
}

// RFC 5321 section 4.5.5: nobody to tell. The file leaves the queue, and the
// counters treat it as finished.
void TestSenderJob::nullSenderGetsNoNotice()
{
    JobFixture f(1);
    for (const auto &exchanger : f.exchangers)
        exchanger->sessions = {SessionFailingAt(3, "550 5.7.1 no\r\n")};
    // The envelope line after the end mark gives an empty sender.
    f.write(1, Spool() + "Envelope-From: <>\r\n");
    f.run(1);

    QVERIFY(f.dispatched.isEmpty());
    QCOMPARE(f.log().last(), L(1, texts::Log180));
    // Neither the original nor a notice remains in the queue.
    QVERIFY(QDir(QueueDir()).entryList(QDir::Files).isEmpty());
    QCOMPARE(f.desktop.statusLines().last(), QStringLiteral("1 enviados, 0 esperando"));
    QCOMPARE(f.used.first()->writtenLines().value(2), QByteArray("MAIL FROM:<>"));
}

// The client's MAIL FROM and its BODY go out, not the From header; the EHLO
// name is the envelope sender's domain.
void TestSenderJob::clientEnvelopeIsDelivered()
{
    JobFixture f;
    QList<QByteArray> session = Session();
    // A multi-line EHLO reply offering 8BITMIME and SIZE, so MAIL FROM may carry both parameters.
    session[1] = "250-mx\r\n250-8BITMIME\r\n250 SIZE\r\n";
    f.exchangers[0]->sessions = {session};
    // The envelope line after the end mark names a sender other than the From header and asks for
    // BODY=8BITMIME.
    f.write(1, Spool() + "Envelope-From: <alias@shared.example.net> BODY=8BITMIME\r\n");
    f.run(1);

    const QList<QByteArray> lines = f.used[0]->writtenLines();
    QCOMPARE(lines.value(0), QByteArray("EHLO shared.example.net"));
    // The size value is not checked, only that SIZE= follows the envelope address.
    QVERIFY2(lines.value(2).startsWith("MAIL FROM:<alias@shared.example.net> SIZE="), lines.value(2));
    QVERIFY(lines.value(2).endsWith(" BODY=8BITMIME"));
    QVERIFY(f.log().contains(L(1, texts::Log015)));
}

// One AUTH for a refused login; the next queued file waits without
// connecting; once the refused file's next attempt has come, one job tries
// again; a changed password is tried at once.
void TestSenderJob::refusedLoginWaitsAcrossQueuedFiles()
{
    JobFixture f;
    // The clock is under the test's control; each step below moves it by hand.
    qint64 now = 1'800'000'000;
    SetClock([&now] { return QDateTime::fromSecsSinceEpoch(now, Qt::UTC); });
    // Starts with no login refusals left by earlier tests.
    ForgetLoginRefusals();
    const QString passwordFile = f.dir.path() + QStringLiteral("/pw");
    // Writes the password file with owner-only permissions; new content counts as another login.
    const auto setPassword = [&](const QByteArray &password) {
        QFile pw(passwordFile);
        QVERIFY(pw.open(QIODevice::WriteOnly | QIODevice::Truncate));
        pw.write(password + "\n");
        pw.close();
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    };
    setPassword("wrong");
    UpdateOptions([&](TOpciones &o) {
        o.RetryLater = true;
        o.SmartHost = QStringLiteral("smtp.example.net");
        o.SmartHostUser = QStringLiteral("ana");
        o.SmartHostPasswordFile = passwordFile;
    });
    // Greeting, EHLO offering STARTTLS, 220 to STARTTLS, EHLO after it with AUTH, and 535 to the
    // AUTH: a login refused after TLS.
    const QList<QByteArray> refused{"220 hi\r\n", "250-smtp\r\n250 STARTTLS\r\n", "220 go\r\n",
                                    "250-smtp\r\n250 AUTH PLAIN LOGIN\r\n", "535 5.7.8 credentials invalid\r\n"};
    // Connections made by every script handed out so far.
    const auto attempts = [&f] {
        int made = 0;
        for (const auto &script : f.used)
            made += script->connects;
        return made;
    };
    const QString host = QStringLiteral("smtp.example.net");
    const QString refusal = Format(texts::Log183, {host, QStringLiteral("ana"), QStringLiteral("5.7.8 credentials invalid")});
    const QString waiting = Format(texts::Log186, {host});
    // Runs file n against a fresh exchanger holding three refused sessions. It checks the number
    // of connections and the expected log line, compares the last line with the first 20
    // characters of Log130, and checks that the file stays and nothing was dispatched.
    const auto expect = [&](int n, int made, const QString &line) {
        f.exchangers = {std::make_shared<PeerScript>()};
        f.exchangers[0]->sessions = {refused, refused, refused};
        f.used.clear();
        f.write(n, Spool());
        f.desktop.clear();
        f.run(n);
        QCOMPARE(attempts(), made);
        QVERIFY2(f.log().contains(QStringLiteral("[%1] ").arg(n) + line), qPrintable(f.log().join('\n')));
        QVERIFY(f.log().last().startsWith(QStringLiteral("[%1] ").arg(n) + Text(texts::Log130).left(20)));
        QVERIFY(QFile::exists(f.path(n)));
        QVERIFY(f.dispatched.isEmpty());
    };
    expect(1, 1, refusal);  // refused: one AUTH, deferred, the user told
    QCOMPARE(f.desktop.statusLines().last().count(QStringLiteral("smtp.example.net")), 1);
    expect(2, 0, waiting);  // waits without connecting
    now += 6 * 60;                // file 1's next attempt has come
    expect(1, 1, refusal);  // one job tries the login again
    expect(2, 0, waiting);
    setPassword("fixed");         // another password is another login
    expect(2, 1, refusal);
    // Refused for longer than RetryDays: kept for the next start, never returned.
    now += 6 * 24 * 3600;
    f.exchangers = {std::make_shared<PeerScript>()};
    f.exchangers[0]->sessions = {refused};
    f.desktop.clear();
    f.run(1);
    QCOMPARE(f.log().last(), L(1, texts::Log121));
    // No Log131 line is logged: the message is not given up.
    QVERIFY(f.log().filter(Text(texts::Log131).left(20)).isEmpty());
    QVERIFY(QFile::exists(f.path(1)));
    QVERIFY(f.dispatched.isEmpty());
    // Restores the real clock and clears the refusals for later tests.
    SetClock({});
    ForgetLoginRefusals();
}

void TestSenderJob::verifiedTlsFailureWaitsNamedWithItsReason_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QString>("tlsResult");
    QTest::addColumn<QString>("reason");
    const QByteArray ehlo = "250-mx\r\n250 STARTTLS\r\n";
    const QString untrusted = QStringLiteral("TLS handshake failed: certificate not trusted: Hostname mismatch");
    QTest::newRow("certificate not for the MX name")
        << QList<QByteArray>{"220 hi\r\n", ehlo, "220 go\r\n"} << untrusted << untrusted;
    QTest::newRow("no STARTTLS offered") << QList<QByteArray>{"220 hi\r\n", "250 mx\r\n"} << QString()
                                         << Text(texts::Log136);
    // A 5xx to STARTTLS is no reason to give the message up: the exchanger may mend it.
    QTest::newRow("STARTTLS refused for good")
        << QList<QByteArray>{"220 hi\r\n", ehlo, "554 5.7.3 no TLS here\r\n"} << QString()
        << QStringLiteral("5.7.3 no TLS here");
}

// TLSMode=verify: STARTTLS is required and checked for the exchanger's name;
// a failure never falls back to cleartext, never returns the message, and the
// queue window's last failure names what demanded TLS and why it failed.
void TestSenderJob::verifiedTlsFailureWaitsNamedWithItsReason()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QString, tlsResult);
    QFETCH(QString, reason);
    JobFixture f(1);
    // A single exchanger, so its one failure decides the outcome.
    f.exchangerNames = {QStringLiteral("mx1.example.org")};
    UpdateOptions([](TOpciones &o) {
        o.TLSMode = QStringLiteral("verify");
        o.RetryLater = true;
    });
    // replies, not sessions: the one list serves the only connection.
    f.exchangers[0]->replies = replies;
    if (!tlsResult.isEmpty())
        f.exchangers[0]->tlsResults = {tlsResult};
    f.write(1, Spool());
    f.run(1);

    // The failure line combines Log413 with the exchanger's name and the reason, through Log410.
    const QString failure =
        Format(texts::Log410, {Format(texts::Log413, {QStringLiteral("mx1.example.org")}), reason});
    QVERIFY2(f.log().contains(L(1, texts::Log014, failure)), qPrintable(f.log().join(u'\n')));
    QCOMPARE(QueueActivitySnapshot().value(1).lastFailure, failure);
    // The name verified is the MX name, checked only when a handshake took place.
    if (!tlsResult.isEmpty())
        QCOMPARE(f.used.first()->tlsVerifyHosts, QStringList{"mx1.example.org"});
    // Deferred: the file waits with its next attempt, nothing went in cleartext.
    QVERIFY(QFile::exists(f.path(1)));
    // A retry state exists for file 1: it was deferred.
    QVERIFY(ReadRetryState(1));
    QVERIFY(f.dispatched.isEmpty());
    for (const auto &script : f.used)
        QVERIFY(!script->written.contains("MAIL FROM"));
}

namespace {

// Accounts with a password file each (the password is the account's name):
// work takes one address, home a domain; the smarthost is the default.
void SetAccounts(const QString &dir, bool smartHost)
{
    // Writes the account's name, ended by a newline, as its password into name.pw with owner-only
    // permissions, and returns the path.
    const auto passwordFile = [&](const QString &name) {
        const QString path = dir + QStringLiteral("/") + name + QStringLiteral(".pw");
        QFile pw(path);
        pw.open(QIODevice::WriteOnly | QIODevice::Truncate);
        pw.write(name.toUtf8() + "\n");
        pw.close();
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return path;
    };
    // Server and user come from the name: work gives work.example.net with user work.
    const auto make = [&](const QString &name, const QStringList &senders) {
        TAccount a;
        a.Name = name;
        a.Senders = senders;
        a.Server = name + QStringLiteral(".example.net");
        a.User = name;
        a.PasswordFile = passwordFile(name);
        return a;
    };
    UpdateOptions([&](TOpciones &o) {
        // work lists one full address; home lists two domains, each written with a leading @.
        o.Accounts = {make(QStringLiteral("work"), {QStringLiteral("boss@example.com")}),
                      make(QStringLiteral("home"), {QStringLiteral("@example.com"), QStringLiteral("@home.example")})};
        o.SmartHost = smartHost ? QStringLiteral("smart.example.net") : QString();
        o.SmartHostUser = smartHost ? QStringLiteral("smart") : QString();
        o.SmartHostPasswordFile = smartHost ? passwordFile(QStringLiteral("smart")) : QString();
    });
}

QList<QByteArray> LoginSession()
{
    // Greeting, EHLO offering STARTTLS, 220, EHLO with AUTH PLAIN and 235 to the login, then the
    // replies for the rest of the transaction up to the final 250.
    return {"220 hi\r\n", "250-s\r\n250 STARTTLS\r\n", "220 go\r\n", "250-s\r\n250 AUTH PLAIN\r\n",
            "235 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"};
}

} // namespace

// The envelope sender picks the account: its address, else its domain, else
// the default account; with none, the MX hosts. A notice leaves by the
// account of the address it goes back to.
void TestSenderJob::eachSenderLeavesByItsAccount_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("marker");
    QTest::addColumn<bool>("smartHost");
    QTest::addColumn<QString>("host");   // empty: the MX hosts
    QTest::addColumn<QString>("login");  // user and password, as the AUTH PLAIN line holds them
    QTest::newRow("exact") << QByteArray("Boss <Boss@Example.com>") << QByteArray("Original") << true
                           << "work.example.net" << "work";
    QTest::newRow("domain") << QByteArray("ana@example.com") << QByteArray("Original") << true
                            << "home.example.net" << "home";
    // No account matches, so the smarthost is used; with no smarthost either, the MX hosts are
    // looked up.
    QTest::newRow("default") << QByteArray("ana@elsewhere.example") << QByteArray("Original") << true
                             << "smart.example.net" << "smart";
    QTest::newRow("none") << QByteArray("ana@elsewhere.example") << QByteArray("Original") << false << QString()
                          << QString();
    // A notice leaves by the account of the address it goes to, here home by its domain.
    QTest::newRow("notice by its own sender") << QByteArray("ana@home.example") << QByteArray("Error") << true
                                              << "home.example.net" << "home";
}

void TestSenderJob::eachSenderLeavesByItsAccount()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, marker);
    QFETCH(bool, smartHost);
    QFETCH(QString, host);
    QFETCH(QString, login);
    JobFixture f;
    ForgetLoginRefusals();
    SetAccounts(f.dir.path(), smartHost);
    // MX delivery follows Session(); an account or smarthost needs the login session.
    f.exchangers[0]->sessions = {host.isEmpty() ? Session() : LoginSession()};
    f.write(1, Spool(marker, {"From: " + from, "Subject: hi"}));
    f.run(1);
    QVERIFY2(!QFile::exists(f.path(1)), qPrintable(f.log().join('\n')));
    QCOMPARE(f.used.size(), 1);
    QCOMPARE(f.used[0]->hosts.value(0), host.isEmpty() ? QStringLiteral("mx1.example.org") : host);
    // The MX lookup happens only when no account or smarthost takes the mail.
    QCOMPARE(f.lookedUp.isEmpty(), !host.isEmpty());
    // AUTH PLAIN carries NUL, user, NUL and password in base64; user and password are both the
    // account name here.
    const QByteArray auth = "AUTH PLAIN " + (QByteArray(1, 0) + login.toUtf8() + QByteArray(1, 0) + login.toUtf8()).toBase64();
    QCOMPARE(f.used[0]->writtenLines().contains(auth), !host.isEmpty());
}

// A refused login is a record of that account's login alone: the mail of
// another account still goes.
void TestSenderJob::refusedLoginHoldsOnlyItsAccount()
{
    JobFixture f;
    ForgetLoginRefusals();
    SetAccounts(f.dir.path(), true);
    UpdateOptions([](TOpciones &o) { o.RetryLater = true; });
    // The first four login replies, then 535 to the AUTH: work's login is refused.
    QList<QByteArray> refused = LoginSession().mid(0, 4);
    refused << "535 5.7.8 no\r\n";
    const QList<QByteArray> work{"From: boss@example.com"};
    const QList<QByteArray> home{"From: ana@home.example"};
    // Three scripts, handed out in order: work's refused login, home's full session, and one the
    // third file, which waits, never connects through.
    f.exchangers = {std::make_shared<PeerScript>(), std::make_shared<PeerScript>(), std::make_shared<PeerScript>()};
    f.exchangers[0]->sessions = {refused};
    f.exchangers[1]->sessions = {LoginSession()};
    f.write(1, Spool("Original", work));
    f.run(1);
    QVERIFY(QFile::exists(f.path(1)));
    // The refusal is looked up by server, port and user, here on port 587.
    QVERIFY(LoginRefusedFor(QStringLiteral("work.example.net"), 587, QStringLiteral("work")));
    QVERIFY(!LoginRefusedFor(QStringLiteral("home.example.net"), 587, QStringLiteral("home")));
    f.write(2, Spool("Original", home));
    f.run(2);
    QVERIFY2(!QFile::exists(f.path(2)), qPrintable(f.log().join('\n')));
    // The other account's success leaves the note of this refusal on the status line.
    QVERIFY(f.desktop.statusLines().last().contains(QStringLiteral("work.example.net")));
    f.write(3, Spool("Original", work));
    f.run(3);  // waits without connecting
    QCOMPARE(f.used.value(2)->connects, 0);
    QVERIFY(f.log().contains(L(3, texts::Log186, QStringLiteral("work.example.net"))));
    ForgetLoginRefusals();
}

// An oauth2 account whose token endpoint cannot be reached: the message waits
// for its next attempt without a connection to the account's server, and no
// login refusal is recorded (nothing for the user to fix).
void TestSenderJob::tokenTroubleIsATemporaryFailure()
{
    JobFixture f;
    ForgetLoginRefusals();
    // The refresh token file gets owner-only permissions, like a password file.
    const QString tokenFile = f.dir.path() + QStringLiteral("/token");
    QFile token(tokenFile);
    QVERIFY(token.open(QIODevice::WriteOnly));
    token.write("1//refresh\n");
    token.close();
    token.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    TAccount a;
    a.Senders = {QStringLiteral("@example.com")};
    a.Server = QStringLiteral("smtp.example.net");
    a.User = QStringLiteral("alice@example.com");
    a.Auth = QStringLiteral("oauth2");
    a.PasswordFile = tokenFile;
    a.OAuthClientID = QStringLiteral("id");
    a.OAuthTokenURL = QStringLiteral("https://127.0.0.1:9/token");  // nothing listens there
    UpdateOptions([&](TOpciones &o) {
        o.RetryLater = true;
        o.Accounts = {a};
    });
    f.write(1, Spool());
    f.run(1);
    QVERIFY(QFile::exists(f.path(1)));
    QCOMPARE(f.used.value(0)->connects, 0);
    const QString failure = Text(texts::Log431).section(QStringLiteral("%s"), 1, 1);  // " gave no access token: "
    QVERIFY2(!f.log().filter(failure).isEmpty(), qPrintable(f.log().join('\n')));
    // The last line is the deferral, compared on the first 20 characters of Log130.
    QVERIFY(f.log().last().startsWith(QStringLiteral("[1] ") + Text(texts::Log130).left(20)));
    // No refusal is recorded, and the status line does not mention the server.
    QVERIFY(!LoginRefusedFor(a.Server, a.Port, a.User));
    QVERIFY(f.desktop.statusLines().filter(QStringLiteral("smtp.example.net")).isEmpty());
}

// The two test bodies below follow the main and the moc include; they still compile because the
// class above declares them.
QTEST_GUILESS_MAIN(TestSenderJob)
#include "tst_sender_job.moc"

// The signature is the first line after DATA and covers the header as sent:
// the relay's own lines are in place before it is made.
void TestSenderJob::signatureGoesFirst()
{
    JobFixture f;
    QString error;
    UpdateOptions([&](TOpciones &o) {
        // example.com is the From domain of Spool(), so a signature is due.
        o.DKIMDomains = {QStringLiteral("example.com")};
        o.DKIMSelector = QStringLiteral("sel");
        o.DKIMKeyFile = QStringLiteral("dkim.pem");  // in the program directory
    });
    // Makes an Ed25519 key where the relative DKIMKeyFile resolves, in the program directory.
    QVERIFY(MakeDkimKey(f.dir.filePath(QStringLiteral("dkim.pem")), DkimKeyType::Ed25519, &error));
    f.exchangers[0]->sessions = {Session()};
    f.write(1, Spool());
    f.run(1);
    const QList<QByteArray> lines = f.used[0]->writtenLines();
    const qsizetype data = lines.indexOf("DATA");
    // The signature is the first header line after DATA.
    QVERIFY(lines.value(data + 1).startsWith("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;"));
    // h= lists from twice, with subject between them.
    QVERIFY(lines.join().contains("h=from:subject:from;"));
    QVERIFY(!QFile::exists(f.path(1)));
    // Log306 reports the domain, selector and algorithm used.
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
        // A key file that does not exist.
        o.DKIMKeyFile = f.dir.filePath(QStringLiteral("missing.pem"));
    });
    f.write(1, Spool());
    f.run(1);
    // No lookup is made and no transport is created.
    QVERIFY(f.lookedUp.isEmpty());
    QVERIFY(f.used.isEmpty());
    // The first log line is Log300 with the key path and the Log301 reason.
    const QString reason = Format(texts::Log300, {f.dir.filePath(QStringLiteral("missing.pem")), Text(texts::Log301)});
    QCOMPARE(f.log().value(0), QStringLiteral("[1] ") + reason);
    // The message is not logged as returned.
    QVERIFY(!f.log().contains(L(1, texts::Log012)));
    // A retry file exists only when RetryLater is on.
    QCOMPARE(QFile::exists(RetryFilePath(1)), retryLater);
}
