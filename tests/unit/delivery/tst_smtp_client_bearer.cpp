// Logging in with an OAuth 2.0 access token: the SASL strings of XOAUTH2 and
// OAUTHBEARER (RFC 7628), which mechanism the client picks from the EHLO
// reply, and the dialogue of a refused token against a scripted peer.
#include "ScriptedTransport.h"
#include "delivery/EhloCapabilities.h"
#include "delivery/SmtpClient.h"
#include "delivery/SmtpFailure.h"
#include "i18n/Translate.h"
#include <QtTest>

using namespace qp;
using qp::test::PeerScript;
using qp::test::ScriptedTransport;

// Checks the SASL initial responses the client builds from an OAuth 2.0 token, the EHLO keywords
// that announce them, and whole SMTP sessions run against a ScriptedTransport that shares one
// PeerScript with the test. Each *_data slot fills a table, and QtTest runs every row through the
// matching slot with QFETCH and QTEST. The dialogue rows queue the server's replies after a fixed
// greeting and the row's EHLO reply. They then compare what the client wrote, the failure text,
// and whether the failure was classed as a refused login.
class TestSmtpClientBearer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void saslStrings_data();
    void saslStrings();
    void bearerMechanismsAreRead_data();
    void bearerMechanismsAreRead();
    void dialogue_data();
    void dialogue();
};

// Each row pairs bytes built by OAuthBearerResponse or XOAuth2Response with the exact expected
// bytes, so any change to separators or escaping shows as a mismatch. The expected literals are
// split wherever \x01 is followed by a letter such as a, because a hex digit right after the
// escape would be read as part of a longer escape.
void TestSmtpClientBearer::saslStrings_data()
{
    QTest::addColumn<QByteArray>("produced");
    QTest::addColumn<QByteArray>("expected");
    // The example of RFC 7628 section 4.1.
    QTest::newRow("OAUTHBEARER with host and port")
        << OAuthBearerResponse("user@example.com", "server.example.com", 143,
                               "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==")
        << QByteArray("n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
                      "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01");
    // With an empty host and port 0 the host= and port= fields are left out entirely, leaving only
    // the gs2 header, one separator, the auth field and the closing pair.
    QTest::newRow("OAUTHBEARER without host and port")
        << OAuthBearerResponse("user@example.com", "", 0, "tok")
        << QByteArray("n,a=user@example.com,\x01"
                      "auth=Bearer tok\x01\x01");
    // In the authzid a comma becomes =2C and an equals sign =3D, so a,b=c turns into a=2Cb=3Dc and
    // cannot end the gs2 header early.
    QTest::newRow("OAUTHBEARER escapes the user's comma and equals sign (RFC 5801)")
        << OAuthBearerResponse("a,b=c", "h", 587, "t")
        << QByteArray("n,a=a=2Cb=3Dc,\x01host=h\x01port=587\x01"
                      "auth=Bearer t\x01\x01");
    // The providers' published example, before base64.
    QTest::newRow("XOAUTH2") << XOAuth2Response("someuser@example.com",
                                                "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg")
                             << QByteArray(
                                    "user=someuser@example.com\x01"
                                    "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01");
}

void TestSmtpClientBearer::saslStrings()
{
    QFETCH(QByteArray, produced);
    QTEST(produced, "expected");
}

// Parse takes the EHLO reply lines without their 250 codes, and the first line is the server's
// greeting. Mechanism names match in any case but only as whole words, so XOAUTH2X and
// OAUTHBEARER2 set neither flag.
void TestSmtpClientBearer::bearerMechanismsAreRead_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<bool>("xoauth2");
    QTest::addColumn<bool>("oauthBearer");
    QTest::newRow("both, any case") << QList<QByteArray>{"mx", "AUTH LOGIN xoauth2 OAuthBearer"} << true
                                    << true;
    QTest::newRow("microsoft's") << QList<QByteArray>{"mx", "AUTH LOGIN XOAUTH2"} << true << false;
    QTest::newRow("word inside another is not it")
        << QList<QByteArray>{"mx", "AUTH XOAUTH2X OAUTHBEARER2"} << false << false;
    QTest::newRow("greeting line is not a keyword") << QList<QByteArray>{"AUTH XOAUTH2"} << false << false;
}

void TestSmtpClientBearer::bearerMechanismsAreRead()
{
    QFETCH(QList<QByteArray>, lines);
    const EhloCapabilities caps = EhloCapabilities::Parse(lines);
    QTEST(caps.authXOAuth2, "xoauth2");
    QTEST(caps.authOAuthBearer, "oauthBearer");
}

// The expected AUTH lines are built with the same builders checked above and then base64-encoded,
// so these rows test which mechanism is chosen and which host and port go in. The bearer line uses
// smtp.example.com and 465, the Host and Port that dialogue sets on the client.
void TestSmtpClientBearer::dialogue_data()
{
    QTest::addColumn<QByteArray>("ehlo");
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QList<QByteArray>>("written");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("loginRefused");

    const QByteArray xoauth2 = "AUTH XOAUTH2 " + XOAuth2Response("ana@example.com", "tok").toBase64();
    const QByteArray bearer =
        "AUTH OAUTHBEARER " +
        OAuthBearerResponse("ana@example.com", "smtp.example.com", 465, "tok").toBase64();
    const QByteArray both = "250-smtp.example.com\r\n250 AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER\r\n";
    const QByteArray onlyX = "250-smtp.example.com\r\n250 AUTH LOGIN XOAUTH2\r\n";
    const QByteArray none = "250-smtp.example.com\r\n250 8BITMIME\r\n";
    // This is a 334 challenge carrying a base64 JSON error, as sent when a token is refused
    // mid-exchange. The refusal rows expect the client to answer it once before the final 5xx
    // reply arrives.
    const QByteArray error =
        "334 " + QByteArray(R"({"status":"invalid_token","schemes":"bearer"})").toBase64() + "\r\n";
    // These are the replies to RSET, MAIL, RCPT, DATA and the terminating dot, in that order.
    // tailLines is what the client writes for them, plus the empty header separator, the body and
    // the closing QUIT.
    const QList<QByteArray> tail = {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"};
    const QList<QByteArray> tailLines = {
        "RSET", "MAIL FROM:<ana@example.com>", "RCPT TO:<bob@example.org>", "DATA", "", "body", ".", "QUIT"};

    // When both mechanisms are announced, OAUTHBEARER wins. Implicit TLS makes <tls> the first
    // entry, before EHLO.
    QTest::newRow("OAUTHBEARER preferred when announced")
        << both << QList<QByteArray>{"235 2.7.0 ok\r\n"} + tail << QByteArray("tok")
        << QList<QByteArray>{"<tls>", "EHLO example.com", bearer} + tailLines << QString() << false;
    QTest::newRow("XOAUTH2 otherwise")
        << onlyX << QList<QByteArray>{"235 2.7.0 ok\r\n"} + tail << QByteArray("tok")
        << QList<QByteArray>{"<tls>", "EHLO example.com", xoauth2} + tailLines << QString() << false;
    // With no AUTH keyword at all, the client still tries XOAUTH2 instead of giving up on the
    // login.
    QTest::newRow("XOAUTH2 when nothing is announced")
        << none << QList<QByteArray>{"235 2.7.0 ok\r\n"} + tail << QByteArray("tok")
        << QList<QByteArray>{"<tls>", "EHLO example.com", xoauth2} + tailLines << QString() << false;
    // A 504 ends the login with the reply text after its code, classed as LoginRefused, and the
    // client still writes QUIT.
    QTest::newRow("XOAUTH2 unknown where nothing is announced: a setting to fix")
        << none << QList<QByteArray>{"504 5.5.4 Unrecognized authentication type\r\n"} << QByteArray("tok")
        << QList<QByteArray>{"<tls>", "EHLO example.com", xoauth2, "QUIT"}
        << QStringLiteral("5.5.4 Unrecognized authentication type\r\n") << true;
    // The client answers the 334 error challenge with the line AQ== and then reads the 535. The
    // failure text comes from that final reply, not from the challenge.
    QTest::newRow("OAUTHBEARER refused: a lone ^A, then the final reply")
        << both << QList<QByteArray>{error, "535 5.7.8 Username and Password not accepted\r\n"}
        << QByteArray("tok") << QList<QByteArray>{"<tls>", "EHLO example.com", bearer, "AQ==", "QUIT"}
        << QStringLiteral("5.7.8 Username and Password not accepted\r\n") << true;
    // XOAUTH2 answers the same challenge with an empty line instead.
    QTest::newRow("XOAUTH2 refused: an empty line, then the final reply")
        << onlyX << QList<QByteArray>{error, "535 5.7.3 Authentication unsuccessful\r\n"} << QByteArray("tok")
        << QList<QByteArray>{"<tls>", "EHLO example.com", xoauth2, "", "QUIT"}
        << QStringLiteral("5.7.3 Authentication unsuccessful\r\n") << true;
    QTest::newRow("refused at once") << onlyX
                                     << QList<QByteArray>{"535 5.7.139 basic authentication is disabled\r\n"}
                                     << QByteArray("tok")
                                     << QList<QByteArray>{"<tls>", "EHLO example.com", xoauth2, "QUIT"}
                                     << QStringLiteral("5.7.139 basic authentication is disabled\r\n")
                                     << true;
    // A token containing the 0x01 separator could add its own fields, so no AUTH line is written.
    // The attempt fails with texts::Log465, and that failure is not classed as LoginRefused.
    QTest::newRow("a token that would split the SASL string is not sent")
        << both << QList<QByteArray>{}
        << QByteArray("tok\x01"
                      "auth=x")
        << QList<QByteArray>{"<tls>", "EHLO example.com", "QUIT"} << Text(texts::Log465) << false;
}

void TestSmtpClientBearer::dialogue()
{
    QFETCH(QByteArray, ehlo);
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QByteArray, token);
    auto peer = std::make_shared<PeerScript>();
    // Every session starts with a 220 greeting and the row's EHLO reply, followed by the row's own
    // replies.
    peer->replies = QList<QByteArray>{"220 hi\r\n", ehlo} + replies;
    SmtpClient client(std::make_unique<ScriptedTransport>(peer));
    client.Host = QStringLiteral("smtp.example.com");
    client.Port = 465;
    client.HeloName = QStringLiteral("example.com");
    client.Tls = SmtpClient::TlsPolicy::Implicit;
    client.User = QStringLiteral("ana@example.com");
    // A password is set but must not reach the peer, because the BearerToken login replaces it.
    client.Password = QStringLiteral("never-sent");
    client.BearerToken = token;

    OutgoingMessage message;
    message.sender = "ana@example.com";
    message.recipients = {"bob@example.org"};
    message.setBodyLines({"body"});
    QString failed;
    bool refused = false;
    // Any SmtpFailure from opening, sending or closing ends the run, and its text and kind are
    // kept. Rows that succeed leave failed empty and refused false.
    try {
        client.openSession(0);
        client.transferMessage(message);
        client.closeSession();
    } catch (const SmtpFailure &f) {
        failed = f.text();
        refused = f.kind() == SmtpFailure::Kind::LoginRefused;
    }
    QTEST(failed, "failure");
    QTEST(refused, "loginRefused");
    QTEST(peer->writtenLines(), "written");
    // Searches every byte written for the literal password, not just the parsed lines.
    QVERIFY(!peer->written.contains("never-sent"));
}

QTEST_GUILESS_MAIN(TestSmtpClientBearer)
#include "tst_smtp_client_bearer.moc"
