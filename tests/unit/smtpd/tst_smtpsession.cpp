// The SMTP dialogue without a socket: tables of "client sends / server answers"
// run through SmtpSession with recording handlers.
#include "smtpd/SmtpSession.h"
#include <QBuffer>
#include <QtTest>
#include <stdexcept>

using namespace qp;

namespace {

// Refuses recipients whose address starts with "refuse"; keeps what DATA delivered.
class FakeHandlers : public SessionHandlers {
public:
    // One pair for each checkUser call, in call order. checkUser always answers false.
    QList<QPair<QByteArray, QByteArray>> users;
    QByteArrayList senders;
    QByteArrayList recipients;
    QByteArrayList messages;
    QList<QByteArrayList> messageRecipients;
    bool failSpooling = false;
    QByteArrayList envelopes;  // each message's envelope as its spool file keeps it

    bool checkUser(const QByteArray &user, const QByteArray &password) override
    {
        users.append({user, password});
        return false;
    }
    bool commandMail(const QByteArray &address) override
    {
        senders.append(address);
        return true;
    }
    RcptVerdict commandRcpt(const QByteArray &address, const QString &peer, const QString &local) override
    {
        // Records the peer and local addresses with each recipient, so a test can check which
        // connection addresses the session passed on.
        recipients.append(address + ' ' + peer.toLatin1() + ' ' + local.toLatin1());
        if (address.startsWith("refuse"))
            return {false, "550 Relay not accepted"};
        return {true, {}};
    }
    void receiveRaw(QIODevice &message, QByteArrayList &rcptList, const SpoolEnvelope &envelope, const QString &,
                    const QString &) override
    {
        // The envelope is recorded before any throw, so it is kept even when spooling is made to
        // fail.
        envelopes.append(SpoolEnvelopeLine(envelope));
        // The exception stands in for a spool failure. Tests expect the session to close without a
        // reply.
        if (failSpooling)
            throw std::runtime_error("disk full");
        // pos() after the capture is the end of the captured bytes. Seeking to 0 and reading that
        // many takes the whole message.
        const qint64 end = message.pos();
        message.seek(0);
        messages.append(message.read(end));
        messageRecipients.append(rcptList);
        // Clears the recipient list the session handed over by reference.
        rcptList.clear();
    }
};

// Each call gives a new, empty QBuffer opened for reading and writing. The session calls it when
// DATA starts a capture.
std::unique_ptr<QIODevice> MemoryCapture()
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->open(QIODevice::ReadWrite);
    return buffer;
}

// Turns a state into the text used by "= state" script lines. "?" covers a value outside the five
// listed.
const char *StateName(SessionState state)
{
    switch (state) {
    case SessionState::ssNone:
        return "ssNone";
    case SessionState::ssHelo:
        return "ssHelo";
    case SessionState::ssMail:
        return "ssMail";
    case SessionState::ssRcpt:
        return "ssRcpt";
    case SessionState::ssData:
        return "ssData";
    }
    return "?";
}

// Script lines: "> x" the client sends x; "< y" the server answers the line y;
// "= state" the session is in that state; "#" the server closes the connection.
// A client line followed by neither "<" nor "#" has its answer left unchecked.
void RunScript(SmtpSession &session, const QStringList &script)
{
    // expected gathers the "<" lines given after one ">" line. actual holds the replies from that
    // ">" line.
    QByteArray expected;
    QByteArray actual;
    bool closed = false;
    bool expectClose = false;
    bool checked = false;
    // Compares only when a "<" or "#" followed the last sent line, then clears everything for the
    // next one.
    const auto flush = [&] {
        if (checked) {
            QCOMPARE(actual, expected);
            QCOMPARE(closed, expectClose);
        }
        expected.clear();
        actual.clear();
        checked = expectClose = false;
    };
    for (const QString &entry : script) {
        // mid(2) drops the marker and its blank. toLatin1 keeps bytes such as 0x01 and 0x7F as
        // single bytes.
        const QByteArray text = entry.mid(2).toLatin1();
        if (entry.startsWith(u'>')) {
            flush();
            // A failed QCOMPARE inside flush returns only from the lambda. This check stops the
            // script at the first failure.
            if (QTest::currentTestFailed())
                return;
            // A closed session must receive no more lines.
            QVERIFY2(!closed, "line sent after the session closed");
            const SmtpSession::Output output = session.handleLine(text);
            actual = output.replies;
            closed = output.close;
        } else if (entry.startsWith(u'<')) {
            // Several "<" lines in a row join, each ended by CR LF, into the one multi-line reply
            // of a single handleLine call.
            expected += text + "\r\n";
            checked = true;
        } else if (entry.startsWith(u'=')) {
            // The state is checked at once, against the state left by the last sent line.
            QCOMPARE(StateName(session.state()), text.constData());
        } else if (entry.startsWith(u'#')) {
            expectClose = checked = true;
        }
    }
    // The last sent line has no following ">" to trigger its comparison.
    flush();
}

} // namespace

class SmtpSessionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void greetingLine()
    {
        // The greeting text gets "220 " before it and CR LF after it.
        QCOMPARE(SmtpSession::greetingLine(QStringLiteral("Ya estamos listos que esperas..")),
                 QByteArray("220 Ya estamos listos que esperas..\r\n"));
    }

    void dialogue_data()
    {
        QTest::addColumn<QStringList>("script");
        // Commands are matched without regard to case. After one successful greeting, both HELO
        // and EHLO get "503 ", with a trailing blank and no text.
        QTest::newRow("helo, then a second helo is out of sequence") << QStringList{
            "> helo pc1", "< 250 Hello pc1", "= ssHelo", "> HELO pc2", "< 503 ", "> EHLO pc2", "< 503 "};
        // A HELO followed only by a blank counts as having no argument.
        QTest::newRow("helo without argument keeps ssNone")
            << QStringList{"> HELO",
                           "< 501 Syntax Error in parameters or arguments",
                           "= ssNone",
                           "> HELO ",
                           "< 501 Syntax Error in parameters or arguments",
                           "> EHLO x",
                           "< 250-net",
                           "< 250-AUTH LOGIN",
                           "< 250-8BITMIME",
                           "< 250-SMTPUTF8",
                           "< 250 HELP",
                           "= ssHelo"};
        QTest::newRow("mail before helo")
            << QStringList{"> MAIL FROM:<a@b.c>", "< 501 Polite people say HELO", "= ssNone"};
        // The reply repeats the argument, except that a bracketed address with blanks inside is
        // shown with the blanks removed, and any parameter after the brackets is left out.
        QTest::newRow("address forms") << QStringList{"> HELO x",
                                                      "> MAIL FROM:<a@b.c>",
                                                      "< 250 a@b.c Address Okay",
                                                      "= ssMail",
                                                      "> mail from: a@b.c",
                                                      "< 250 a@b.c Address Okay",
                                                      "> MAIL FROM:<>",
                                                      "< 250  Address Okay",
                                                      "> MAIL FROM:Ana Perez <a@b.c>",
                                                      "< 250 Ana Perez <a@b.c> Address Okay",
                                                      "> MAIL FROM:A@B.C <a@b.c>",
                                                      "< 250 a@b.c Address Okay",
                                                      "> Mail From:  < a @ b.c\t>  ",
                                                      "< 250 a@b.c Address Okay",
                                                      "> MAIL FROM:<a@b.c> BODY=8BITMIME",
                                                      "< 250 a@b.c Address Okay"};
        // "MAIL TO" is refused with 501, and the state falls back to ssHelo with no sender or
        // recipients. So RCPT and DATA then both get 503.
        QTest::newRow("mail parameter error resets the transaction")
            << QStringList{"> HELO x",
                           "> MAIL FROM:<a@b>",
                           "< 250 a@b Address Okay",
                           "> RCPT TO:<c@d>",
                           "< 250 c@d Address Okay",
                           "> MAIL TO:<a@b>",
                           "< 501 Parameter error! Example: mail from:<user@example.com>",
                           "= ssHelo",
                           "> RCPT TO:<c@d>",
                           "< 503 ",
                           "> DATA",
                           "< 503 "};
        // DATA needs at least one accepted recipient. A malformed RCPT leaves the state at ssMail.
        QTest::newRow("rcpt and data out of sequence")
            << QStringList{"> RCPT TO:<a@b>",
                           "< 503 ",
                           "> HELO x",
                           "> RCPT TO:<a@b>",
                           "< 503 ",
                           "> MAIL FROM:<a@b>",
                           "> DATA",
                           "< 503 ",
                           "> RCPT FROM:<a@b>",
                           "< 501 Command parameter error! Example: rcpt to:<user@example.com>",
                           "= ssMail"};
        // Only an accepted recipient moves the state to ssRcpt. A refusal after that leaves it at
        // ssRcpt, and DATA goes on with the accepted recipients.
        QTest::newRow("refused recipient does not block the others")
            << QStringList{"> HELO x",
                           "> MAIL FROM:<a@b>",
                           "> RCPT TO:<refuse@x>",
                           "< 550 Relay not accepted",
                           "= ssMail",
                           "> DATA",
                           "< 503 ",
                           "> RCPT TO:<ok@x>",
                           "< 250 ok@x Address Okay",
                           "> RCPT TO:<refuse@y>",
                           "< 550 Relay not accepted",
                           "= ssRcpt",
                           "> DATA",
                           "< 354 Start mail input; end with <CRLF>.<CRLF>",
                           "> Subject: hi",
                           "> ",
                           "> body",
                           "> .",
                           "< 250 Ok",
                           "= ssData"};
        // After a message the state stays at ssData, where RCPT and DATA get 503 until a new MAIL
        // starts another transaction.
        QTest::newRow("after a message: rcpt out of sequence, mail starts the next")
            << QStringList{"> EHLO x",
                           "> MAIL FROM:<a@b>",
                           "> RCPT TO:<c@d>",
                           "> DATA",
                           "> .",
                           "< 250 Ok",
                           "> RCPT TO:<c@d>",
                           "< 503 ",
                           "> DATA",
                           "< 503 ",
                           "> MAIL FROM:<e@f>",
                           "< 250 e@f Address Okay",
                           "= ssMail",
                           "> RCPT TO:<g@h>",
                           "< 250 g@h Address Okay",
                           "> DATA",
                           "< 354 Start mail input; end with <CRLF>.<CRLF>",
                           "> .",
                           "< 250 Ok"};
        // Names that only begin like a command, such as MAILFROM and HELOX, are unknown. VRFY,
        // HELP and EXPN echo everything after the first blank, so "help" echoes nothing and EXPN
        // keeps its inner and trailing blanks. An empty line changes no state.
        QTest::newRow("unknown and refused commands change nothing")
            << QStringList{"> XYZ",
                           "< 500 Syntax Error",
                           "> MAILFROM:<a@b>",
                           "< 500 Syntax Error",
                           "> HELOX",
                           "< 500 Syntax Error",
                           "> VRFY ana",
                           "< 500 Syntax Error - Command not understood: ana",
                           "> help",
                           "< 500 Syntax Error - Command not understood: ",
                           "> EXPN  two  blanks ",
                           "< 500 Syntax Error - Command not understood:  two  blanks ",
                           "> noop whatever",
                           "< 250 Ok",
                           "> ",
                           "= ssNone",
                           "> HELO x",
                           "< 250 Hello x"};
        // RSET with no transaction stays at ssNone. After a transaction it returns to ssHelo,
        // dropping the recipients, whatever argument follows.
        QTest::newRow("rset") << QStringList{
            "> RSET",          "< 250 Ok",        "= ssNone", "> HELO x", "> MAIL FROM:<a@b>",
            "> RCPT TO:<c@d>", "> RSET anything", "< 250 Ok", "= ssHelo", "> DATA",
            "< 503 "};
        // After HELO, AUTH is answered as an unknown command that echoes its argument.
        QTest::newRow("auth needs ehlo")
            << QStringList{"> HELO x", "> AUTH LOGIN", "< 500 Syntax Error - Command not understood: LOGIN"};
        // Blanks around the base64 answer are ignored. A failed login leaves the session able to
        // take MAIL.
        QTest::newRow("auth login prompts, then fails; mail still works")
            << QStringList{"> EHLO x",
                           "> AUTH login",
                           "< 334 VXNlcm5hbWU6",
                           ">  dXNlcg== ",
                           "< 334 UGFzc3dvcmQ6",
                           "> cGFzcw==",
                           "< 535 Authentication Failed",
                           "> MAIL FROM:<a@b>",
                           "< 250 a@b Address Okay"};
        // An empty or non-base64 answer fails at once. AUTH with no mechanism is unknown. PLAIN,
        // and LOGIN given with an initial answer, fail without any prompt.
        QTest::newRow("auth answers that are empty or not base64")
            << QStringList{"> EHLO x",
                           "> AUTH",
                           "< 500 Syntax Error - Command not understood: ",
                           "> AUTH LOGIN",
                           "< 334 VXNlcm5hbWU6",
                           "> ",
                           "< 535 Authentication Failed",
                           "> AUTH LOGIN",
                           "< 334 VXNlcm5hbWU6",
                           "> dXNlcg==",
                           "< 334 UGFzc3dvcmQ6",
                           "> not*base64",
                           "< 535 Authentication Failed",
                           "> AUTH PLAIN AHUAcA==",
                           "< 535 Authentication Failed",
                           "> AUTH LOGIN dXNlcg==",
                           "< 535 Authentication Failed",
                           "= ssHelo"};
        // An argument after QUIT does not stop the close.
        QTest::newRow("quit closes") << QStringList{"> HELO x", "> QUIT now", "< 221 Signing Off", "#"};
        // The literal is split in two because a hex escape takes every hex digit that follows it:
        // written as one, "\x01b" would be the single byte 0x1b, not 0x01 then 'b'.
        QTest::newRow("address with a control character ends the session without reply")
            << QStringList{"> HELO x",
                           "> MAIL FROM:<a\x01"
                           "b@c>",
                           "#"};
        QTest::newRow("recipient with DEL ends the session without reply")
            << QStringList{"> HELO x", "> MAIL FROM:<a@b>", "> RCPT TO:<a@b\x7f>", "#"};
        QTest::newRow("unclosed angle bracket ends the session without reply")
            << QStringList{"> HELO x", "> MAIL FROM:<a@b", "#"};
    }

    void dialogue()
    {
        QFETCH(QStringList, script);
        FakeHandlers handlers;
        // The peer and local addresses differ, so a test can tell them apart in what the handlers
        // receive.
        SmtpSession session(handlers, MemoryCapture, QStringLiteral("127.0.0.9"),
                            QStringLiteral("127.0.0.1"));
        RunScript(session, script);
    }

    // The MAIL parameters the listener announces are kept for delivery; the
    // others are ignored as before; a BODY it does not know is refused.
    void mailParameters_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("envelope");  // empty: no message taken
        QTest::newRow("8-bit body and UTF-8")
            << QByteArray("MAIL FROM:<ana@a.com> BODY=8BITMIME SMTPUTF8") << QByteArray("250 ana@a.com Address Okay")
            << QByteArray("Envelope-From: <ana@a.com> BODY=8BITMIME SMTPUTF8\r\n");
        // The BODY keyword and its value are stored in upper case whatever case the client used.
        QTest::newRow("lower case 7bit") << QByteArray("MAIL FROM:<ana@a.com> body=7bit")
                                         << QByteArray("250 ana@a.com Address Okay")
                                         << QByteArray("Envelope-From: <ana@a.com> BODY=7BIT\r\n");
        // SIZE and AUTH are left out of the envelope, and so is the display name before the
        // brackets.
        QTest::newRow("SIZE and AUTH ignored") << QByteArray("MAIL FROM:Ana <ana@a.com> SIZE=1200 AUTH=<>")
                                               << QByteArray("250 Ana <ana@a.com> Address Okay")
                                               << QByteArray("Envelope-From: <ana@a.com>\r\n");
        QTest::newRow("bare address with a parameter") << QByteArray("MAIL FROM:ana@a.com BODY=8BITMIME")
                                                       << QByteArray("250 ana@a.com Address Okay")
                                                       << QByteArray("Envelope-From: <ana@a.com> BODY=8BITMIME\r\n");
        QTest::newRow("null sender") << QByteArray("MAIL FROM:<> BODY=7BIT") << QByteArray("250  Address Okay")
                                     << QByteArray("Envelope-From: <> BODY=7BIT\r\n");
        // 555 refuses the MAIL. RCPT and DATA then fail, receiveRaw never runs and no envelope is
        // recorded.
        QTest::newRow("unknown body") << QByteArray("MAIL FROM:<ana@a.com> BODY=BINARYMIME")
                                      << QByteArray("555 Unsupported BODY type") << QByteArray();
    }

    void mailParameters()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, envelope);
        FakeHandlers handlers;
        SmtpSession session(handlers, MemoryCapture, QStringLiteral("127.0.0.9"), QStringLiteral("127.0.0.1"));
        session.handleLine("EHLO x");
        QCOMPARE(session.handleLine(command).replies, reply + "\r\n");
        session.handleLine("RCPT TO:<bo@b.com>");
        session.handleLine("DATA");
        session.handleLine("Subject: x");
        session.handleLine(".");
        // Exactly one envelope per message taken, or none.
        QCOMPARE(handlers.envelopes, envelope.isEmpty() ? QByteArrayList{} : QByteArrayList{envelope});
    }

    void handlersGetAddressPartsAndConnectionAddresses()
    {
        FakeHandlers handlers;
        SmtpSession session(handlers, MemoryCapture, QStringLiteral("10.0.0.5"),
                            QStringLiteral("192.168.1.2"));
        // The last EHLO is a second greeting and gets 503, so it clears nothing. Handlers get only
        // the bracketed part of each address, while mailFrom keeps the whole argument, and a
        // repeated recipient stays in the list twice.
        RunScript(session, {"> HELO x", "> MAIL FROM:Ana <ana@a.com>", "> RCPT TO:Bo <bo@b.com>",
                            "> RCPT TO:<bo@b.com>", "> EHLO y"});
        QCOMPARE(handlers.senders, QByteArrayList{"ana@a.com"});
        QCOMPARE(handlers.recipients,
                 (QByteArrayList{"bo@b.com 10.0.0.5 192.168.1.2", "bo@b.com 10.0.0.5 192.168.1.2"}));
        QCOMPARE(session.mailFrom(), QByteArray("Ana <ana@a.com>"));
        QCOMPARE(session.rcptList(), (QByteArrayList{"bo@b.com", "bo@b.com"}));
    }

    void authLoginHandsDecodedCredentials()
    {
        FakeHandlers handlers;
        SmtpSession session(handlers, MemoryCapture, {}, {});
        // The AUTH CRAM-MD5 line, a mechanism other than LOGIN, also reaches checkUser, but with
        // an empty user.
        RunScript(session, {"> EHLO x", "> AUTH LOGIN", "> dXNlcg==", "> cGFzcw==", "> AUTH CRAM-MD5"});
        QCOMPARE(handlers.users.size(), 2);
        QCOMPARE(handlers.users[0].first, QByteArray("user"));
        QCOMPARE(handlers.users[0].second, QByteArray("pass"));
        QCOMPARE(handlers.users[1].first, QByteArray());
    }

    void dataCaptureUndoesOnlyDoubledDots()
    {
        FakeHandlers handlers;
        SmtpSession session(handlers, MemoryCapture, {}, {});
        // Only one leading dot is removed, and only when a second dot follows it. "..x" becomes
        // ".x", "..." becomes "..", and ".." becomes ".". ".x" and ". " stay as sent, a CR inside
        // a line is kept, and each line is stored with CR LF.
        RunScript(session, {"> HELO x", "> MAIL FROM:<a@b>", "> RCPT TO:<c@d>", "> RCPT TO:<c@d>", "> DATA",
                            "> ..x", "> .x", "> . ", "> ...", "> ..", "> a\rb", "> ", "> .", "< 250 Ok"});
        QCOMPARE(handlers.messages, QByteArrayList{".x\r\n.x\r\n. \r\n..\r\n.\r\na\rb\r\n\r\n"});
        QCOMPARE(handlers.messageRecipients, QList<QByteArrayList>{(QByteArrayList{"c@d", "c@d"})});
    }

    void immediateEndGivesEmptyCapture()
    {
        FakeHandlers handlers;
        SmtpSession session(handlers, MemoryCapture, {}, {});
        RunScript(session, {"> HELO x", "> MAIL FROM:<a@b>", "> RCPT TO:<c@d>", "> DATA", "> .", "< 250 Ok"});
        // A message with no lines is still handed over, as empty bytes.
        QCOMPARE(handlers.messages, QByteArrayList{QByteArray()});
    }

    void commandsInsideDataAreMessageLines()
    {
        FakeHandlers handlers;
        SmtpSession session(handlers, MemoryCapture, {}, {});
        RunScript(session, {"> HELO x", "> MAIL FROM:<a@b>", "> RCPT TO:<c@d>", "> DATA", "> QUIT", "> RSET",
                            "> .", "< 250 Ok"});
        // Inside DATA, command words are message lines. QUIT does not close, and RSET does not
        // reset.
        QCOMPARE(handlers.messages, QByteArrayList{"QUIT\r\nRSET\r\n"});
    }

    void failingSpoolEndsSessionWithoutReply()
    {
        FakeHandlers handlers;
        handlers.failSpooling = true;
        SmtpSession session(handlers, MemoryCapture, {}, {});
        RunScript(session,
                  {"> HELO x", "> MAIL FROM:<a@b>", "> RCPT TO:<c@d>", "> DATA", "> hello", "> .", "#"});
        // After the failure no capture is left open.
        QVERIFY(!session.capturing());
    }

    void captureThatCannotBeCreatedEndsAfter354()
    {
        FakeHandlers handlers;
        // A factory that gives no device still lets 354 go out, and the session closes right after
        // it.
        SmtpSession session(handlers, [] { return std::unique_ptr<QIODevice>(); }, {}, {});
        RunScript(session, {"> HELO x", "> MAIL FROM:<a@b>", "> RCPT TO:<c@d>", "> DATA",
                            "< 354 Start mail input; end with <CRLF>.<CRLF>", "#"});
    }

    void abortDropsTheCaptureAndSpoolsNothing()
    {
        FakeHandlers handlers;
        SmtpSession session(handlers, MemoryCapture, {}, {});
        RunScript(session,
                  {"> HELO x", "> MAIL FROM:<a@b>", "> RCPT TO:<c@d>", "> DATA", "> half a message"});
        QVERIFY(session.capturing());
        // abort() drops the open capture without handing anything to receiveRaw.
        session.abort();
        QVERIFY(!session.capturing());
        QVERIFY(handlers.messages.isEmpty());
    }
};

QTEST_GUILESS_MAIN(SmtpSessionTest)
#include "tst_smtpsession.moc"
