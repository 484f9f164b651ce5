// Hostile clients against the session as the connection drives it: raw bytes
// through the line splitter, then the session. Smuggled message ends, NUL
// bytes, mail loops, recipient floods and sloppy Base64.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "smtpd/LineSplitter.h"
#include "smtpd/SmtpSession.h"
#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

namespace {

// Records what the session hands over. checkUser refuses every login, and MAIL and RCPT are always
// accepted, so only the session's own checks can refuse.
class Handlers : public SessionHandlers {
public:
    QByteArrayList messages;
    QList<QByteArrayList> messageRecipients;
    QByteArrayList users;

    bool checkUser(const QByteArray &user, const QByteArray &) override
    {
        users.append(user);
        return false;
    }
    bool commandMail(const QByteArray &) override { return true; }
    RcptVerdict commandRcpt(const QByteArray &, const QString &, const QString &) override { return {true, {}}; }
    // The message length is taken as the device's current position, and the bytes from 0 up to it
    // are read back. The list is stored before it is cleared, so each entry of messageRecipients
    // keeps its own message's recipients.
    void receiveRaw(QIODevice &message, QByteArrayList &rcptList, const SpoolEnvelope &, const QString &,
                    const QString &) override
    {
        const qint64 end = message.pos();
        message.seek(0);
        messages.append(message.read(end));
        messageRecipients.append(rcptList);
        rcptList.clear();
    }
};

// Capture factory handed to the session: an in-memory buffer opened for both writing and reading
// back.
std::unique_ptr<QIODevice> MemoryCapture()
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->open(QIODevice::ReadWrite);
    return buffer;
}

// A client connection without the socket: bytes in, replies out.
struct Client {
    Handlers handlers;
    SmtpSession session{handlers, MemoryCapture, QStringLiteral("127.0.0.9"), QStringLiteral("127.0.0.1")};
    LineSplitter splitter{kMaxLineLength};
    bool closed = false;

    // Any partial line stays in the splitter until a later call completes it, so one input may be
    // split over several calls. Feeding stops as soon as the session asks to close. The replies to
    // every line are returned concatenated.
    QByteArray send(const QByteArray &bytes)
    {
        splitter.append(bytes);
        QByteArray replies;
        QByteArray line;
        bool crlf = false;
        while (!closed && splitter.next(&line, &crlf) == LineSplitter::Result::Line) {
            const SmtpSession::Output output = session.handleLine(line, crlf);
            replies += output.replies;
            closed = output.close;
        }
        return replies;
    }
};

// Leaves the session in DATA mode; kStart is the four replies this produces.
const QByteArray kTransaction = "HELO x\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\nDATA\r\n";
const QByteArray kStart = "250 Hello x\r\n250 a@b.test Address Okay\r\n250 c@d.test Address Okay\r\n"
                          "354 Start mail input; end with <CRLF>.<CRLF>\r\n";

} // namespace

class HostileSessionTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    // Points the program directory at a temporary directory for the whole run.
    void initTestCase() { SetProgramDir(m_dir.path()); }

    void onlyCrLfDotCrLfEndsTheMessage_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("message");
        // Every row is followed by "NOOP\r\n": exactly two "250 Ok" replies show
        // one message and no smuggled command.
        QTest::newRow("LF . LF") << QByteArray("a\nb\n.\nRSET\r\n.\r\n") << QByteArray("a\r\nb\r\n.\r\nRSET\r\n");
        // Here the dot line ends in a bare LF, so it is data stored as ".\r\n", RSET stays inside
        // the message, and only the final ".\r\n" after a CR LF ends it.
        QTest::newRow("CR LF . LF") << QByteArray("a\r\n.\nRSET\r\n.\r\n") << QByteArray("a\r\n.\r\nRSET\r\n");
        QTest::newRow("LF . CR LF") << QByteArray("a\n.\r\nRSET\r\n.\r\n") << QByteArray("a\r\n.\r\nRSET\r\n");
        // A bare CR does not end a line: "a\r." is one line ending in CR LF, so it is data and not
        // a dot line.
        QTest::newRow("CR . CR LF") << QByteArray("a\r.\r\nRSET\r\n.\r\n") << QByteArray("a\r.\r\nRSET\r\n");
        // The line read is ".\r", not a lone dot, so it is data; the following ".\r\n" ends the
        // message.
        QTest::newRow("CR LF . CR CR LF") << QByteArray("a\r\n.\r\r\n.\r\n") << QByteArray("a\r\n.\r\r\n");
        // Worked trace: "x\n" is stored as "x\r\n", "y\rz" keeps its bare CR, "..dot" loses one
        // leading dot, ".\n" is stored as ".\r\n", and the last ".\r\n" ends the message.
        QTest::newRow("bare LF stored as CR LF, bare CR kept")
            << QByteArray("x\ny\rz\r\n..dot\n.\r\n.\r\n") << QByteArray("x\r\ny\rz\r\n.dot\r\n.\r\n");
        // An empty message is still handed over, as one empty entry in messages.
        QTest::newRow("a dot right after DATA: empty message") << QByteArray(".\r\n") << QByteArray();
    }

    void onlyCrLfDotCrLfEndsTheMessage()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, message);
        Client client;
        QCOMPARE(client.send(kTransaction), kStart);
        // One "250 Ok" ends the message and one answers NOOP; a smuggled RSET would have added a
        // third reply.
        QCOMPARE(client.send(data + "NOOP\r\n"), QByteArray("250 Ok\r\n250 Ok\r\n"));
        QCOMPARE(client.handlers.messages, QByteArrayList{message});
        QVERIFY(!client.closed);
    }

    // DATA ends with a bare LF, yet the session still answers 354. The ".\r\n" right after it is
    // data, because no CR LF came before it; only the later ".\r\n" ends the message.
    void dataCommandEndedByBareLfNeedsCrLfBeforeTheDot()
    {
        Client client;
        client.send("HELO x\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\n");
        QCOMPARE(client.send("DATA\n.\r\nRSET\r\n.\r\n"),
                 QByteArray("354 Start mail input; end with <CRLF>.<CRLF>\r\n250 Ok\r\n"));
        QCOMPARE(client.handlers.messages, QByteArrayList{".\r\nRSET\r\n"});
    }

    void nulCharacterRefusesTheMessage()
    {
        test::RecordingDesktop desktop;
        Client client;
        client.send(kTransaction);
        // The explicit length of 28 covers the whole literal, including the bytes after the NUL:
        // 12 + 2 + 5 + 6 + 3.
        QCOMPARE(client.send(QByteArray("Subject: x\r\n\r\na\0b\r\nmore\r\n.\r\n", 28)),
                 QByteArray("554 Transaction failed: NUL character in message\r\n"));
        QVERIFY(client.handlers.messages.isEmpty());
        QCOMPARE(desktop.logTexts(), QStringList{"Mensaje rechazado: contiene caracteres NUL"});
        // After the refusal the session is back to the post-HELO state with no recipients, so the
        // RCPT below gets 503 for want of MAIL.
        QCOMPARE(client.session.state(), SessionState::ssHelo);
        QVERIFY(client.session.rcptList().isEmpty());
        // The connection goes on: the next transaction is a fresh one.
        QCOMPARE(client.send("RCPT TO:<c@d.test>\r\n"), QByteArray("503 \r\n"));
        client.send("MAIL FROM:<a@b.test>\r\nRCPT TO:<e@f.test>\r\nDATA\r\nok\r\n.\r\n");
        QCOMPARE(client.handlers.messages, QByteArrayList{"ok\r\n"});
        QCOMPARE(client.handlers.messageRecipients, QList<QByteArrayList>{QByteArrayList{"e@f.test"}});
    }

    void moreThanFiftyReceivedHeadersIsALoop_data()
    {
        // The limit sits between 50 (kept) and 51 (refused).
        QTest::addColumn<int>("received");
        QTest::addColumn<bool>("refused");
        QTest::newRow("50") << 50 << false;
        QTest::newRow("51") << 51 << true;
        QTest::newRow("972") << 972 << true;
    }

    void moreThanFiftyReceivedHeadersIsALoop()
    {
        QFETCH(int, received);
        QFETCH(bool, refused);
        test::RecordingDesktop desktop;
        Client client;
        client.send(kTransaction);
        QByteArray data;
        for (int i = 0; i < received; ++i)
            data += (i % 2 ? "received: from a\r\n" : "Received: from b\r\n") + QByteArray(" by c\r\n");
        // Received lines in the body are text, not headers.
        data += "Subject: loop\r\n\r\n" + QByteArray("Received: in the body\r\n").repeated(10) + ".\r\n";
        const QByteArray reply = client.send(data);
        if (!refused) {
            QCOMPARE(reply, QByteArray("250 Ok\r\n"));
            QCOMPARE(client.handlers.messages.size(), 1);
            QVERIFY(desktop.logTexts().isEmpty());
            return;
        }
        QCOMPARE(reply, QByteArray("554 Transaction failed: too many Received headers (mail loop)\r\n"));
        QVERIFY(client.handlers.messages.isEmpty());
        QCOMPARE(desktop.logTexts(),
                 QStringList{QStringLiteral("Mensaje rechazado: %1 cabeceras Received, posible bucle de correo")
                                 .arg(received)});
    }

    void recipientsStopAtOneThousand()
    {
        test::RecordingDesktop desktop;
        Client client;
        client.send("HELO x\r\nMAIL FROM:<a@b.test>\r\n");
        QByteArray commands;
        for (int i = 0; i < 1000; ++i)
            commands += "RCPT TO:<r" + QByteArray::number(i) + "@d" + QByteArray::number(i) + ".test>\r\n";
        // Counting "250 " over all the replies: each accepted recipient gets its own 250 reply.
        QCOMPARE(client.send(commands).count("250 "), 1000);
        // Every recipient past the 1000th gets the 452 reply, but only the first of them is
        // logged, as checked below.
        QCOMPARE(client.send("RCPT TO:<late@x.test>\r\nRCPT TO:<later@x.test>\r\n"),
                 QByteArray("452 Too many recipients\r\n452 Too many recipients\r\n"));
        // One log line however many more come.
        QCOMPARE(desktop.logTexts(), QStringList{"Demasiados destinatarios, rechazado: late@x.test"});
        // The last reply after the 354 is "250 Ok": the message still goes to the first 1000
        // recipients, the last being r999.
        QCOMPARE(client.send("DATA\r\nhi\r\n.\r\n").right(8), QByteArray("250 Ok\r\n"));
        QCOMPARE(client.handlers.messageRecipients.size(), 1);
        QCOMPARE(client.handlers.messageRecipients[0].size(), 1000);
        QCOMPARE(client.handlers.messageRecipients[0].last(), QByteArray("r999@d999.test"));
    }

    void recipientListCarriesTheAddressPart()
    {
        Client client;
        // The replies echo the text form, display name included, while rcptList holds only the
        // address parts.
        QCOMPARE(client.send("HELO x\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:Ana <a3@x.com>\r\n"
                             "RCPT TO:\"x@y\" <a@b.com>\r\n"),
                 QByteArray("250 Hello x\r\n250 a@b.test Address Okay\r\n250 Ana <a3@x.com> Address Okay\r\n"
                            "250 \"x@y\" <a@b.com> Address Okay\r\n"));
        QCOMPARE(client.session.rcptList(), (QByteArrayList{"a3@x.com", "a@b.com"}));
    }

    void authLoginWantsCanonicalBase64_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("padded") << QByteArray("dXNlcg==") << true;
        // Four characters form a complete group, so no padding is needed.
        QTest::newRow("no padding needed") << QByteArray("dXNl") << true;
        QTest::newRow("padding left off") << QByteArray("dXNlcg") << false;
        QTest::newRow("one pad left off") << QByteArray("dXNlcg=") << false;
        // Valid characters, but the last one carries bits that the padding should have left zero.
        QTest::newRow("stray bits") << QByteArray("dXNlch==") << false;
        QTest::newRow("inner blank") << QByteArray("dXNl cg==") << false;
        // '-' and '_' belong to the URL-safe alphabet, not the standard one.
        QTest::newRow("URL alphabet") << QByteArray("-_-_") << false;
    }

    void authLoginWantsCanonicalBase64()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        Client client;
        client.send("EHLO x\r\nAUTH LOGIN\r\n");
        const QByteArray reply = client.send(answer + "\r\n");
        // An accepted answer moves on to the next 334 challenge; a refused one gets 535.
        QCOMPARE(reply, accepted ? QByteArray("334 UGFzc3dvcmQ6\r\n") : QByteArray("535 Authentication Failed\r\n"));
        // A refused answer ends the exchange at once: the next line is a command again.
        if (!accepted)
            QCOMPARE(client.send("NOOP\r\n"), QByteArray("250 Ok\r\n"));
    }

    void splitterBoundsLinesInAnyChunking()
    {
        // Limit of 8 bytes per line.
        LineSplitter splitter(8);
        QByteArray line;
        // Starts true so that the !crlf check below proves next() wrote false.
        bool crlf = true;
        splitter.append("12345678\r");
        // A CR as the last byte may be the start of a CR LF still to come, so no line is given
        // yet.
        QCOMPARE(splitter.next(&line, &crlf), LineSplitter::Result::NeedMore);
        splitter.append("\nabc\n123456789");
        // A line of exactly the limit, 8 bytes, is accepted, with its CR LF reported.
        QCOMPARE(splitter.next(&line, &crlf), LineSplitter::Result::Line);
        QCOMPARE(line, QByteArray("12345678"));
        QVERIFY(crlf);
        QCOMPARE(splitter.next(&line, &crlf), LineSplitter::Result::Line);
        QCOMPARE(line, QByteArray("abc"));
        QVERIFY(!crlf);
        // Nine bytes and no line end yet: a CR could still come.
        QCOMPARE(splitter.next(&line, &crlf), LineSplitter::Result::NeedMore);
        splitter.append("0");
        // With ten bytes and still no line end, the splitter reports TooLong instead of waiting
        // for more.
        QCOMPARE(splitter.next(&line, &crlf), LineSplitter::Result::TooLong);
    }
};

QTEST_GUILESS_MAIN(HostileSessionTest)
#include "tst_hostile_session.moc"
