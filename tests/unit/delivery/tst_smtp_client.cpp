// The SMTP client's dialogue against a scripted peer: client sends / server answers.
#include "ScriptedTransport.h"
#include "delivery/SmtpClient.h"
#include "delivery/SmtpFailure.h"
#include <QHostInfo>
#include <QtTest>
#include <chrono>
#include <thread>

using namespace qp;
using qp::test::PeerScript;
using qp::test::ScriptedTransport;

namespace {

// Holds one client wired to a peer, plus what the first failure of an attempt said. The peer is
// shared so the test can still read what was written, and whether the socket is open, after the
// client owns its transport.
struct Run {
    std::shared_ptr<PeerScript> peer = std::make_shared<PeerScript>();
    std::unique_ptr<SmtpClient> client;
    // Text of the SmtpFailure caught during open or transfer, or empty when none was thrown;
    // `failed` records the throw itself, so the two can be checked against each other.
    QString failure;
    bool failed = false;

    explicit Run(const QList<QByteArray> &replies)
    {
        peer->replies = replies;
        client = std::make_unique<SmtpClient>(std::make_unique<ScriptedTransport>(peer));
        client->Host = QStringLiteral("mx.example.org");
        client->HeloName = QStringLiteral("example.com");
    }
    // With this constructor the client never sees `peer`, which stays an unscripted PeerScript;
    // the test inspects the transport it passed in instead.
    Run(std::unique_ptr<SmtpTransport> transport, SmtpTimeouts timeouts)
    {
        client = std::make_unique<SmtpClient>(std::move(transport), timeouts);
        client->Host = QStringLiteral("mx.example.org");
        client->HeloName = QStringLiteral("example.com");
    }
    // One attempt as the sender job makes it.
    void attempt(const OutgoingMessage &message)
    {
        // The 6000 passed to openSession is forwarded as the connect time limit, as
        // localhostMeansLoopback shows for 4000.
        try {
            client->openSession(6000);
            client->beginWork();
            client->transferMessage(message);
        } catch (const SmtpFailure &f) {
            failed = true;
            failure = f.text();
        }
        // closeSession runs after any failure and in its own try, so the dialogue still ends with
        // QUIT and a closed socket while the first failure text is kept.
        try {
            client->closeSession();
        } catch (const SmtpFailure &) {
        }
    }
};

// The transcripts show the header lines sent as they stand, trailing blank included, then one
// empty line, then the body lines unchanged, the last empty one included. Sent through DATA, this
// message comes to 13+22+2+5+6+2 = 50 bytes.
OutgoingMessage Message(const QByteArray &sender = "alice@example.com",
                        const QList<QByteArray> &recipients = {"bob@example.org"})
{
    OutgoingMessage m;
    m.sender = sender;
    m.recipients = recipients;
    m.headerLines = {"Subject: hi", "X-Server: localhost "};
    m.setBodyLines({"..x", "body", ""});
    return m;
}

// Each '|'-separated part becomes one element, so "a|b" gives two chunks; no reply text in these
// tests contains '|'.
QList<QByteArray> Lines(const char *text) { return QByteArray(text).split('|'); }

QByteArray Repeated(const QByteArray &unit, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

// A peer that answers with its first chunks and then sends one chunk over and
// over, one per read, taking at least a millisecond for each as a network would.
// So a client that stops at its time limit reads at most one chunk per
// millisecond of it; one that never stops gets the peer's own failure once
// 64 MB have gone, instead of hanging the test or filling the machine's memory.
struct Flood {
    // Chunks handed out one per read, in order, before the flood starts.
    QList<QByteArray> first;
    QByteArray chunk;
    // Counts only flood reads, not the `first` chunks.
    int floodReads = 0;
    qint64 floodBytes = 0;
    // Everything the client wrote, kept so the transcript can be compared.
    QByteArray written;
};

// Writes always take every byte and connect always succeeds. readSome ignores the time limit it is
// given, so only the client's own clock can end a reply that never ends.
class FloodingTransport final : public SmtpTransport {
public:
    explicit FloodingTransport(std::shared_ptr<Flood> flood) : m_f(std::move(flood)) {}
    void connectTo(const QString &, quint16, int) override { m_open = true; }
    bool isOpen() const override { return m_open; }
    qint64 writeSome(const char *data, qint64 size, int) override
    {
        m_f->written.append(data, size);
        return size;
    }
    QByteArray readSome(int) override
    {
        if (!m_f->first.isEmpty())
            return m_f->first.takeFirst();
        // 64 << 20 is 67108864 bytes. It is checked before each flood read, so the throw comes
        // once at least that much has been handed out.
        if (m_f->floodBytes >= 64 << 20)
            throw SmtpFailure(QStringLiteral("The peer stopped: 64 MB read and the client still reading."));
        // The sleep makes every flood read cost at least a millisecond, which bounds floodReads by
        // the time the client kept waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++m_f->floodReads;
        m_f->floodBytes += m_f->chunk.size();
        return m_f->chunk;
    }
    void close() override { m_open = false; }

private:
    std::shared_ptr<Flood> m_f;
    bool m_open = false;
};

} // namespace

// Each `_data` slot fills rows for the test slot of the same name, which QFETCHes one row per run.
class TestSmtpClient : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dialogue_data();
    void dialogue();
    void multiLineReplyIsOneReply_data();
    void multiLineReplyIsOneReply();
    void replyCode_data();
    void replyCode();
    void emptyHeloNameUsesLocalHostName();
    void localhostMeansLoopback();
    void overlongReplyLineFails();
    void longReplyKeepsItsFirstLines_data();
    void longReplyKeepsItsFirstLines();
    void endlessReplyTimesOut_data();
    void endlessReplyTimesOut();
    void eachWaitHasItsTimeLimit();
    void workProgressCountsEveryWriteAfterBeginWork();
    void connectFailureTextIsPassedOn();
    void mailParameters_data();
    void mailParameters();
};

// Replies are the peer's chunks; the transcript is every client line joined by "|".
void TestSmtpClient::dialogue_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QList<QByteArray>>("recipients");
    QTest::addColumn<QByteArray>("transcript");
    QTest::addColumn<QString>("failure");

    const QList<QByteArray> one{"bob@example.org"};
    const QList<QByteArray> two{"bob@example.org", "carol@example.org"};
    // Each transaction begins with RSET after EHLO. The message ends with "." and the session with
    // QUIT.
    const QByteArray fullTranscript =
        "EHLO example.com|RSET|MAIL FROM:<alice@example.com>|RCPT TO:<bob@example.org>|DATA|"
        "Subject: hi|X-Server: localhost ||..x|body||.|QUIT";

    // The three-line EHLO reply counts as a single reply, so seven chunks answer greeting, EHLO,
    // RSET, MAIL, RCPT, DATA and the final dot.
    QTest::newRow("delivered")
        << Lines("220 mx ready\r\n|250-mx\r\n250-PIPELINING\r\n250 8BITMIME\r\n|250 reset\r\n|250 ok\r\n|"
                 "250 ok\r\n|354 go\r\n|250 queued\r\n")
        << QByteArray("alice@example.com") << one << fullTranscript << QString();
    // No EHLO is sent after a 554 greeting. The failure text is the reply after its first four
    // characters, line end kept.
    QTest::newRow("greeting 554 closes the session with QUIT")
        << Lines("554 no service\r\n") << QByteArray("alice@example.com") << one << QByteArray("QUIT")
        << QStringLiteral("no service\r\n");
    // A 502 to EHLO leads to HELO with the same name, and the dialogue goes on.
    QTest::newRow("EHLO refused falls back to HELO")
        << Lines("220 hi\r\n|502 what\r\n|250 hello\r\n|250 r\r\n|250 ok\r\n|250 ok\r\n|354 go\r\n|250 ok\r\n")
        << QByteArray("alice@example.com") << one
        << QByteArray("EHLO example.com|HELO example.com|RSET|MAIL FROM:<alice@example.com>|"
                      "RCPT TO:<bob@example.org>|DATA|Subject: hi|X-Server: localhost ||..x|body||.|QUIT")
        << QString();
    // When HELO is refused as well, the failure carries the HELO reply's text.
    QTest::newRow("HELO refused too")
        << Lines("220 hi\r\n|500 what\r\n|501 no\r\n") << QByteArray("alice@example.com") << one
        << QByteArray("EHLO example.com|HELO example.com|QUIT") << QStringLiteral("no\r\n");
    // After a 4xx to the first recipient, the second is never asked.
    QTest::newRow("a temporary recipient refusal ends the envelope")
        << Lines("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|450 4.2.1 try later\r\n")
        << QByteArray("alice@example.com") << two
        << QByteArray("EHLO example.com|RSET|MAIL FROM:<alice@example.com>|RCPT TO:<bob@example.org>|QUIT")
        << QStringLiteral("4.2.1 try later\r\n");
    // When every recipient is refused with 5xx, the failure is the last refusal's text.
    QTest::newRow("every recipient refused for good: each asked, no DATA")
        << Lines("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|550 5.1.1 no bob\r\n|550 5.1.1 no carol\r\n")
        << QByteArray("alice@example.com") << two
        << QByteArray("EHLO example.com|RSET|MAIL FROM:<alice@example.com>|RCPT TO:<bob@example.org>|"
                      "RCPT TO:<carol@example.org>|QUIT")
        << QStringLiteral("5.1.1 no carol\r\n");
    // A refusal of MAIL keeps the enhanced status code in its text and ends the envelope there.
    QTest::newRow("mailbox full carries only the words")
        << Lines("220 hi\r\n|250 ok\r\n|250 r\r\n|550 5.2.2 mailbox full\r\n") << QByteArray("alice@example.com")
        << one << QByteArray("EHLO example.com|RSET|MAIL FROM:<alice@example.com>|QUIT")
        << QStringLiteral("5.2.2 mailbox full\r\n");
    // 251 counts as acceptance just like 250.
    QTest::newRow("second recipient 251 accepted")
        << Lines("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|250 ok\r\n|251 forwarded\r\n|354 go\r\n|250 ok\r\n")
        << QByteArray("alice@example.com") << two
        << QByteArray("EHLO example.com|RSET|MAIL FROM:<alice@example.com>|RCPT TO:<bob@example.org>|"
                      "RCPT TO:<carol@example.org>|DATA|Subject: hi|X-Server: localhost ||..x|body||.|QUIT")
        << QString();
    // An empty sender becomes the null path "<>".
    QTest::newRow("empty sender")
        << Lines("220 hi\r\n|250 ok\r\n|250 r\r\n|550 no\r\n") << QByteArray() << one
        << QByteArray("EHLO example.com|RSET|MAIL FROM:<>|QUIT") << QStringLiteral("no\r\n");
    // A 500 to RSET does not stop the client. A MAIL reply starting with letters has code 0, which
    // fails, and its text still drops the first four characters.
    QTest::newRow("RSET answer does not matter; reply without number fails MAIL")
        << Lines("220 hi\r\n|250 ok\r\n|500 what\r\n|xyz ok\r\n") << QByteArray("alice@example.com") << one
        << QByteArray("EHLO example.com|RSET|MAIL FROM:<alice@example.com>|QUIT") << QStringLiteral("ok\r\n");
    // The "<close>" entry has the peer hang up. Since the connection is gone, not even QUIT is
    // written.
    QTest::newRow("peer closes after the greeting: no QUIT")
        << Lines("220 hi\r\n|<close>") << QByteArray("alice@example.com") << one << QByteArray("EHLO example.com")
        << QStringLiteral("Connection Closed Gracefully.");
    // With the script used up, the wait for the DATA reply fails as a timeout, and QUIT is still
    // sent.
    QTest::newRow("silent after DATA times out")
        << Lines("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|250 ok\r\n") << QByteArray("alice@example.com") << one
        << QByteArray("EHLO example.com|RSET|MAIL FROM:<alice@example.com>|RCPT TO:<bob@example.org>|DATA|QUIT")
        << QStringLiteral("Read timed out.");
    // "22" and "0 hi" are joined across reads. Blank and whitespace-only lines before a reply are
    // skipped, and two replies in one chunk are read as two, so the transcript matches the plain
    // case.
    QTest::newRow("reply split over reads and blank lines skipped")
        << Lines("22|0 hi\r\n\r\n|   \r\n250 ok\r\n|250 r\r\n250 ok\r\n|250 ok\r\n|354 go\r\n250 ok\r\n")
        << QByteArray("alice@example.com") << one << fullTranscript << QString();
}

void TestSmtpClient::dialogue()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QByteArray, sender);
    QFETCH(QList<QByteArray>, recipients);
    QFETCH(QByteArray, transcript);
    QFETCH(QString, failure);

    Run run(replies);
    run.attempt(Message(sender, recipients));
    QCOMPARE(run.peer->writtenLines().join('|'), transcript);
    QCOMPARE(run.failure, failure);
    QCOMPARE(run.failed, !failure.isEmpty());
    // Every row has the socket closed at the end, including failures before any reply.
    QCOMPARE(run.peer->open, false);  // the socket is closed in every case
}

void TestSmtpClient::multiLineReplyIsOneReply_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("code");
    QTest::addColumn<QList<QByteArray>>("text");
    QTest::addColumn<QByteArray>("next");

    QTest::newRow("three lines") << QByteArray("250-a\r\n250-b\r\n250 c\r\n220 next\r\n") << 250
                                 << QList<QByteArray>{"a", "b", "c"} << QByteArray("next");
    QTest::newRow("blank lines between, trimmed")
        << QByteArray("  250-a  \r\n\r\n \t\r\n250-b\r\n250 c \r\n220 next\r\n") << 250
        << QList<QByteArray>{"a", "b", "c"} << QByteArray("next");
    // Letters give code 0, yet the fourth character still decides whether the reply goes on, and
    // "abc" and "ABC" are taken as the same code.
    QTest::newRow("end mark ignores case") << QByteArray("abc-x\r\nABC y\r\n220 next\r\n") << 0
                                          << QList<QByteArray>{"x", "y"} << QByteArray("next");
    // A line too short to carry a code ends the reply and adds an empty text line.
    QTest::newRow("short line ends the reply") << QByteArray("250-a\r\n25\r\n220 next\r\n") << 250
                                              << QList<QByteArray>{"a", ""} << QByteArray("next");
    // A bare LF ends a line just as CRLF does.
    QTest::newRow("bare LF ends a line") << QByteArray("250-a\n250 b\n220 next\n") << 250
                                        << QList<QByteArray>{"a", "b"} << QByteArray("next");
}

void TestSmtpClient::multiLineReplyIsOneReply()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, code);
    QFETCH(QList<QByteArray>, text);
    QFETCH(QByteArray, next);

    // The first two chunks answer the greeting and EHLO, so openSession finishes before readReply
    // reaches `bytes`.
    Run run({"220 hi\r\n", "250 ok\r\n", bytes});
    run.client->openSession(0);
    const SmtpReply reply = run.client->readReply(1000);
    QCOMPARE(reply.code, code);
    QCOMPARE(reply.textLines, text);
    // The following reply reads as "next" only if the first was consumed exactly through its last
    // line.
    QCOMPARE(run.client->readReply(1000).textLines, QList<QByteArray>{next});
}

void TestSmtpClient::replyCode_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("code");
    // The code comes from the first three characters only when all three are digits; a line of
    // just the code still parses.
    QTest::newRow("blank after code") << QByteArray("250 ok") << 250;
    QTest::newRow("dash after code") << QByteArray("354-go") << 354;
    QTest::newRow("code alone") << QByteArray("221") << 221;
    QTest::newRow("letters") << QByteArray("hello there") << 0;
    QTest::newRow("digits and letters") << QByteArray("2x0 ok") << 0;
}

void TestSmtpClient::replyCode()
{
    QFETCH(QByteArray, line);
    QFETCH(int, code);
    QCOMPARE(SmtpClient::ReplyCode(line), code);
}

// Without a name, the machine's own when it has a dot, else this end's address.
void TestSmtpClient::emptyHeloNameUsesLocalHostName()
{
    Run run({"220 hi\r\n", "250 ok\r\n"});
    // The address is shown in the bracketed IPv6 literal form "[IPv6:...]" in the EHLO line.
    run.peer->localAddress = QStringLiteral("2001:db8::7");
    run.client->HeloName.clear();
    run.client->openSession(0);
    const QString machine = QHostInfo::localHostName();
    QCOMPARE(run.peer->writtenLines().value(0),
             "EHLO " + (machine.contains(QLatin1Char('.')) ? machine.toLatin1() : QByteArray("[IPv6:2001:db8::7]")));
}

void TestSmtpClient::localhostMeansLoopback()
{
    Run run({"220 hi\r\n", "250 ok\r\n"});
    run.client->Host = QStringLiteral("LocalHost");
    run.client->openSession(4000);
    QCOMPARE(run.peer->hosts, QStringList{QStringLiteral("127.0.0.1")});
    QCOMPARE(run.peer->limits, QList<int>{4000});
}

void TestSmtpClient::overlongReplyLineFails()
{
    // "220 " plus 16380 bytes makes 16384 bytes before the line end.
    const QByteArray longest = "220 " + QByteArray(16384 - 4, 'a');
    Run fits({longest + "\r\n", "250 ok\r\n"});
    fits.attempt(Message());
    // This run fails anyway once its two-chunk script runs out, so only the line-length failure is
    // ruled out.
    QVERIFY(fits.failure != QLatin1String("Max line length exceeded."));

    // One byte more, 16385, is over the limit.
    Run tooLong({longest + "a\r\n"});
    tooLong.attempt(Message());
    QCOMPARE(tooLong.failure, QStringLiteral("Max line length exceeded."));
    // The greeting was never accepted, so no EHLO is sent, only QUIT.
    QCOMPARE(tooLong.peer->writtenLines().join('|'), QByteArray("QUIT"));

    // No line end at all: the client stops reading once the line is too long.
    Run endless({QByteArray(10000, 'x'), QByteArray(10000, 'x'), QByteArray(10000, 'x')});
    endless.attempt(Message());
    QCOMPARE(endless.failure, QStringLiteral("Max line length exceeded."));
}

// A reply keeps its first lines within both bounds and is still read to its
// last line, so the next reply is read as it stands.
void TestSmtpClient::longReplyKeepsItsFirstLines_data()
{
    QTest::addColumn<int>("lineCount");
    QTest::addColumn<int>("textSize");
    QTest::addColumn<int>("kept");

    // 99 continuation lines plus the final line make 100 lines of 604 bytes, 60400 in all, within
    // both bounds.
    QTest::newRow("100 lines within the bytes are kept whole") << 99 << 600 << 100;
    // 1001 lines arrive; only the first 100 are kept.
    QTest::newRow("lines over 100 are dropped") << 1000 << 10 << 100;
    // With "250-" the lines are 1004 bytes: 65 of them make 65260, within 65536, while 66 would
    // make 66264.
    QTest::newRow("bytes over 64 KiB are dropped") << 1000 << 1000 << 65;  // 65 lines of 1004 bytes fit
}

void TestSmtpClient::longReplyKeepsItsFirstLines()
{
    QFETCH(int, lineCount);
    QFETCH(int, textSize);
    QFETCH(int, kept);

    QByteArray bytes;
    for (int i = 0; i < lineCount; ++i)
        bytes += "250-" + QByteArray::number(i).leftJustified(textSize, '.') + "\r\n";
    bytes += "250 " + QByteArray("end").leftJustified(textSize, '.') + "\r\n220 next\r\n";

    Run run({"220 hi\r\n", "250 ok\r\n", bytes});
    run.client->openSession(0);
    const SmtpReply reply = run.client->readReply(1000);
    QCOMPARE(reply.code, 250);
    QCOMPARE(reply.textLines.size(), kept);
    // In the first row, kept exceeds lineCount by one. That hundredth line is the padded "end"
    // line, which the loop does not check.
    for (int i = 0; i < kept && i < lineCount; ++i)
        QCOMPARE(reply.textLines[i], QByteArray::number(i).leftJustified(textSize, '.'));
    // Although lines were dropped, the reply was still read to its end, so the next reply is
    // intact.
    QCOMPARE(run.client->readReply(1000).textLines, QList<QByteArray>{"next"});
}

// A peer that keeps sending without ever ending its reply fails the attempt at
// the time limit of the reply awaited, as a silent one does.
void TestSmtpClient::endlessReplyTimesOut_data()
{
    QTest::addColumn<QList<QByteArray>>("first");
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("transcript");

    // Sixteen continuation lines of 1006 bytes per chunk, with no final line ever.
    const QByteArray longLines = Repeated("250-" + QByteArray(1000, 'x') + "\r\n", 16);
    // The limit of 200 matches the first SmtpTimeouts value, which bounds the greeting wait.
    QTest::newRow("greeting") << QList<QByteArray>{} << Repeated("220-" + QByteArray(1000, 'x') + "\r\n", 16)
                              << 200 << QByteArray("QUIT");
    // 250 is the second SmtpTimeouts value, which bounds the EHLO reply, as
    // eachWaitHasItsTimeLimit also shows.
    QTest::newRow("EHLO reply") << Lines("220 hi\r\n") << longLines << 250 << QByteArray("EHLO example.com|QUIT");
    // Blank lines are skipped without ending the wait, so a stream of them times out like silence.
    QTest::newRow("blank lines instead of a reply")
        << Lines("220 hi\r\n") << Repeated("\r\n \r\n", 4096) << 250 << QByteArray("EHLO example.com|QUIT");
    // One byte per millisecond builds at most a few hundred bytes in 250 ms, far below 16384, so
    // the failure is a timeout and not line length.
    QTest::newRow("a line in pieces, each read a byte") << Lines("220 hi\r\n|250-a\r\n250-") << QByteArray("x")
                                                        << 250 << QByteArray("EHLO example.com|QUIT");
    // The fifth SmtpTimeouts value, 300, bounds the reply to the final dot, after the whole
    // message was sent.
    QTest::newRow("reply to the final dot")
        << Lines("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|250 ok\r\n|354 go\r\n") << longLines << 300
        << QByteArray("EHLO example.com|RSET|MAIL FROM:<alice@example.com>|RCPT TO:<bob@example.org>|DATA|"
                      "Subject: hi|X-Server: localhost ||..x|body||.|QUIT");
}

void TestSmtpClient::endlessReplyTimesOut()
{
    QFETCH(QList<QByteArray>, first);
    QFETCH(QByteArray, chunk);
    QFETCH(int, limit);
    QFETCH(QByteArray, transcript);

    auto flood = std::make_shared<Flood>();
    flood->first = first;
    flood->chunk = chunk;
    SmtpTimeouts timeouts{200, 250, 1000, 60000, 300};
    Run run(std::make_unique<FloodingTransport>(flood), timeouts);
    run.attempt(Message());
    QCOMPARE(run.failure, QStringLiteral("Read timed out."));
    // CRLF becomes '|' and the trailing '|' is chopped, giving the same form as the transcripts.
    QCOMPARE(QByteArray(flood->written).replace("\r\n", "|").chopped(1), transcript);
    // Stopped by the limit: at most one read per millisecond of it, the first free.
    QVERIFY2(flood->floodReads <= limit + 2, qPrintable(QString::number(flood->floodReads)));
    // At least two flood reads show the client kept reading instead of failing on the first chunk.
    QVERIFY(flood->floodReads >= 2);
}

// RFC 5321 section 4.5.3.2: 5 minutes for the greeting, EHLO, MAIL and RCPT,
// 2 for DATA, 10 for the final ".", 3 for each block written.
void TestSmtpClient::eachWaitHasItsTimeLimit()
{
    Run run(Lines("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|250 ok\r\n|354 go\r\n|250 ok\r\n"));
    run.attempt(Message());
    QVERIFY(!run.failed);
    // Seven waits: greeting, EHLO, RSET, MAIL, RCPT, then DATA and the final dot.
    const QList<int> expected{300000, 300000, 300000, 300000, 300000, 120000, 600000};
    QCOMPARE(run.peer->readTimeouts.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        // A value up to a second below the nominal limit is also accepted.
        QVERIFY2(run.peer->readTimeouts[i] <= expected[i] && run.peer->readTimeouts[i] > expected[i] - 1000,
                 qPrintable(QString::number(i)));
    }
    // Every write gets 180000 ms, three minutes.
    for (int t : run.peer->writeTimeouts)
        QCOMPARE(t, 180000);

    // Distinct values make each limit's place recognizable in what the peer records.
    SmtpTimeouts shortOnes{1, 2, 3, 4, 5};
    auto peer = std::make_shared<PeerScript>();
    peer->replies = {"220 hi\r\n"};
    SmtpClient client(std::make_unique<ScriptedTransport>(peer), shortOnes);
    // The script has no EHLO reply, so openSession must throw after the greeting.
    QVERIFY_THROWS_EXCEPTION(SmtpFailure, client.openSession(0));
    QCOMPARE(peer->readTimeouts.value(1), 2);  // the EHLO reply, after the greeting
}

void TestSmtpClient::workProgressCountsEveryWriteAfterBeginWork()
{
    const QList<QByteArray> session = Lines("220 hi\r\n|250 ok\r\n|250 r\r\n|250 ok\r\n|250 ok\r\n|354 go\r\n|250 ok\r\n");
    Run run(session);
    // The peer takes at most 7 bytes per write, so one line needs several writes and several
    // OnWork calls.
    run.peer->maxWrite = 7;
    int begins = 0;
    QList<qint64> counts;
    run.client->OnWorkBegin = [&] { ++begins; };
    run.client->OnWork = [&](qint64 n) { counts << n; };
    run.attempt(Message());
    QVERIFY(!run.failed);
    QCOMPARE(begins, 1);
    // Everything from RSET on, QUIT included, in writes of at most 7 bytes.
    const qsizetype ehloBytes = QByteArray("EHLO example.com\r\n").size();
    // The EHLO was written before beginWork and is not counted; everything after it is, so the
    // final count is the total written minus that line.
    QCOMPARE(counts.last(), run.peer->written.size() - ehloBytes);
    for (int i = 1; i < counts.size(); ++i)
        QVERIFY(counts[i] - counts[i - 1] <= 7 && counts[i] > counts[i - 1]);

    // A second attempt on the same client: no new begin, the count runs on.
    const qint64 before = run.client->workCount();
    // Refills the script; the peer's written buffer keeps growing from the first attempt.
    run.peer->replies = session;
    run.attempt(Message());
    QCOMPARE(begins, 1);
    // beginWork raises the level a second time without firing OnWorkBegin again.
    QCOMPARE(run.client->workLevel(), 2);
    // With work already begun, the second session's EHLO is counted too, so the total grows by
    // more than that line's length.
    QVERIFY(run.client->workCount() > before + ehloBytes);
}

void TestSmtpClient::connectFailureTextIsPassedOn()
{
    Run run({});
    // The connect failure text, line break included, reaches the failure unchanged.
    run.peer->connectFailure = QStringLiteral("Socket Error # 10061\r\nConnection refused.");
    run.attempt(Message());
    QCOMPARE(run.failure, QStringLiteral("Socket Error # 10061\r\nConnection refused."));
    // No QUIT either: nothing is written when the connection never opened.
    QVERIFY(run.peer->written.isEmpty());
}

// What MAIL FROM carries follows what the EHLO reply announced and what the
// message needs; what cannot go is refused before the envelope, for good.
void TestSmtpClient::mailParameters_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<bool>("eightBit");
    QTest::addColumn<QByteArray>("recipient");
    QTest::addColumn<QByteArray>("mailFrom");  // empty: no MAIL FROM at all
    QTest::addColumn<int>("kind");

    const QByteArray ascii = "bob@example.org";
    const QByteArray utf8 = "jos\xc3\xa9@example.org";
    // mailParameters starts with Other, so Other here means no failure is expected.
    const int other = int(SmtpFailure::Kind::Other);
    // Without announced extensions, MAIL FROM has no parameters, even for an 8-bit body.
    QTest::newRow("nothing announced, 8-bit body sent as before")
        << QByteArray("250 mx") << true << ascii << QByteArray("MAIL FROM:<alice@example.com>") << other;
    // SIZE=50 is the 50 bytes Message sends through DATA; a SIZE keyword without a number sets no
    // limit.
    QTest::newRow("SIZE without a limit")
        << QByteArray("250-mx\r\n250 SIZE") << false << ascii << QByteArray("MAIL FROM:<alice@example.com> SIZE=50")
        << other;
    // BODY=8BITMIME is sent only when the message is 8-bit.
    QTest::newRow("8BITMIME with a 7-bit body")
        << QByteArray("250-mx\r\n250 8BITMIME") << false << ascii << QByteArray("MAIL FROM:<alice@example.com>")
        << other;
    // Lowercase keywords are recognized, and 1000 is not below the 50 needed.
    QTest::newRow("all three for an 8-bit body to a UTF-8 address")
        << QByteArray("250-mx\r\n250-size 1000\r\n250-8bitmime\r\n250 SMTPUTF8") << true << utf8
        << QByteArray("MAIL FROM:<alice@example.com> SIZE=50 BODY=8BITMIME SMTPUTF8") << other;
    // A UTF-8 address with no SMTPUTF8 is refused for good before MAIL FROM.
    QTest::newRow("UTF-8 address without SMTPUTF8")
        << QByteArray("250-mx\r\n250 8BITMIME") << false << utf8 << QByteArray()
        << int(SmtpFailure::Kind::Permanent);
    // 50 bytes exceed the announced 49, so the failure is TooBig.
    QTest::newRow("larger than the announced limit")
        << QByteArray("250-mx\r\n250 SIZE 49") << false << ascii << QByteArray() << int(SmtpFailure::Kind::TooBig);
}

void TestSmtpClient::mailParameters()
{
    QFETCH(QByteArray, ehlo);
    QFETCH(bool, eightBit);
    QFETCH(QByteArray, recipient);
    QFETCH(QByteArray, mailFrom);
    QFETCH(int, kind);
    Run run({"220 hi\r\n", ehlo + "\r\n", "250 r\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 ok\r\n"});
    OutgoingMessage message = Message("alice@example.com", {recipient});
    message.eightBit = eightBit;
    run.client->openSession(0);
    int failedKind = int(SmtpFailure::Kind::Other);
    try {
        run.client->transferMessage(message);
    } catch (const SmtpFailure &failure) {
        failedKind = int(failure.kind());
    }
    QCOMPARE(failedKind, kind);
    const QList<QByteArray> lines = run.peer->writtenLines();
    if (mailFrom.isEmpty()) {
        // The refusal comes before RSET, so nothing follows the EHLO.
        QCOMPARE(lines.size(), 1);  // EHLO only
        return;
    }
    QCOMPARE(lines.value(2), mailFrom);
    // The SIZE given is the size of what DATA then sent.
    const QByteArray &written = run.peer->written;
    // The +6 skips "DATA\r\n" itself.
    const qsizetype begin = written.indexOf("DATA\r\n") + 6;
    // The +2 keeps the CRLF that ends the last body line, so only the dot line is left out.
    const qsizetype end = written.indexOf("\r\n.\r\n", begin) + 2;
    // The value must be followed by a blank or end the line, so a longer number such as 500 cannot
    // pass as 50.
    if (mailFrom.contains(" SIZE="))
        QVERIFY(mailFrom.contains(" SIZE=" + QByteArray::number(end - begin) + ' ')
                || mailFrom.endsWith(" SIZE=" + QByteArray::number(end - begin)));
}

// Runs every private slot of TestSmtpClient without creating a GUI application.
QTEST_GUILESS_MAIN(TestSmtpClient)
#include "tst_smtp_client.moc"
