// The token endpoint's and the device endpoint's JSON replies: what is taken,
// what is refused, and that a hostile reply cannot smuggle bytes into a token.
#include "oauth/TokenReply.h"
#include <QtTest>

using namespace qp;
using Kind = TokenReply::Kind;

class TestTokenReply : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tokenReply_data();
    void tokenReply();
    void errorReplyKeepsCodeAndPrintableDescription();
    void deviceReply_data();
    void deviceReply();
};

void TestTokenReply::tokenReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<qint64>("expiresIn");
    QTest::addColumn<QByteArray>("refresh");
    QTest::addColumn<QString>("error");

    // Defaults fit Invalid rows: no token, no refresh token and no error, with an expiresIn of -1.
    const auto row = [](const char *name, const QByteArray &body, Kind kind, const QByteArray &token = {},
                        qint64 expires = -1, const QByteArray &refresh = {}, const QString &error = {}) {
        QTest::newRow(name) << body << int(kind) << token << expires << refresh << error;
    };
    // The token is kept byte for byte, including '-', '_', '~', '+', '/' and '='.
    row("good", R"({"access_token":"ya29.a0Af-_~+/=","token_type":"Bearer","expires_in":3599})", Kind::Token,
        "ya29.a0Af-_~+/=", 3599);
    // token_type is compared without regard to case, scope is ignored, and a refresh token is
    // passed on.
    row("type any case, rotated refresh token",
        R"({"access_token":"t","token_type":"bEaReR","expires_in":60,"refresh_token":"r2","scope":"x"})",
        Kind::Token, "t", 60, "r2");
    // A missing expires_in gives -1, and a string of digits is read as the number.
    row("no lifetime", R"({"access_token":"t","token_type":"bearer"})", Kind::Token, "t", -1);
    row("lifetime as digits", R"({"access_token":"t","token_type":"Bearer","expires_in":"3600"})",
        Kind::Token, "t", 3600);
    row("error", R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
        Kind::Error, {}, -1, {}, "invalid_grant");
    // An error member makes the reply an Error even when a token is present.
    row("error wins over a token", R"({"error":"server_error","access_token":"t","token_type":"Bearer"})",
        Kind::Error, {}, -1, {}, "server_error");
    // A missing or empty token, a missing type or a type other than bearer, or a member of the
    // wrong JSON type makes the reply Invalid.
    row("no token", R"({"token_type":"Bearer","expires_in":3600})", Kind::Invalid);
    row("no type", R"({"access_token":"t"})", Kind::Invalid);
    row("mac type", R"({"access_token":"t","token_type":"mac"})", Kind::Invalid);
    row("empty token", R"({"access_token":"","token_type":"Bearer"})", Kind::Invalid);
    row("token a number", R"({"access_token":12,"token_type":"Bearer"})", Kind::Invalid);
    row("type an array", R"({"access_token":"t","token_type":["Bearer"]})", Kind::Invalid);
    // The lifetime must be a whole number that is not negative and within range.
    row("lifetime negative", R"({"access_token":"t","token_type":"Bearer","expires_in":-5})", Kind::Invalid);
    row("lifetime fraction", R"({"access_token":"t","token_type":"Bearer","expires_in":1.5})", Kind::Invalid);
    row("lifetime words", R"({"access_token":"t","token_type":"Bearer","expires_in":"soon"})", Kind::Invalid);
    row("lifetime huge", R"({"access_token":"t","token_type":"Bearer","expires_in":1e300})", Kind::Invalid);
    row("refresh a bool", R"({"access_token":"t","token_type":"Bearer","refresh_token":true})",
        Kind::Invalid);
    // A token or refresh token holding a control byte, a line end, a space or a non-ASCII
    // character is refused.
    row("token with SASL separator", "{\"access_token\":\"a\\u0001auth=x\",\"token_type\":\"Bearer\"}",
        Kind::Invalid);
    row("token with line end", "{\"access_token\":\"a\\r\\nQUIT\",\"token_type\":\"Bearer\"}", Kind::Invalid);
    row("token with space", R"({"access_token":"a b","token_type":"Bearer"})", Kind::Invalid);
    row("token not ASCII", R"({"access_token":"t\u00e9","token_type":"Bearer"})", Kind::Invalid);
    row("refresh with line end",
        "{\"access_token\":\"t\",\"token_type\":\"Bearer\",\"refresh_token\":\"r\\n\"}", Kind::Invalid);
    // The error code must be a non-empty string with no quote or control character.
    row("error code a number", R"({"error":400})", Kind::Invalid);
    row("error code empty", R"({"error":""})", Kind::Invalid);
    row("error code with quote", R"({"error":"bad\"code"})", Kind::Invalid);
    row("error code with control", "{\"error\":\"a\\u001b[2J\"}", Kind::Invalid);
    row("array", R"([{"access_token":"t","token_type":"Bearer"}])", Kind::Invalid);
    row("not JSON", "<html>502 Bad Gateway</html>", Kind::Invalid);
    row("empty", "", Kind::Invalid);
    row("cut short", R"({"access_token":"t","token_type":"Bea)", Kind::Invalid);
    // A token one byte over kMaxTokenBytes is refused; in the next row the padding alone is
    // kMaxTokenReplyBytes long, so the whole body goes over the reply limit.
    row("huge token",
        R"({"access_token":")" + QByteArray(kMaxTokenBytes + 1, 'a') + R"(","token_type":"Bearer"})",
        Kind::Invalid);
    row("huge reply",
        R"({"access_token":"t","token_type":"Bearer","pad":")" + QByteArray(kMaxTokenReplyBytes, 'p') +
            R"("})",
        Kind::Invalid);
    // Deeply nested arrays must give an Invalid reply.
    row("deep nesting", QByteArray(30000, '[') + QByteArray(30000, ']'), Kind::Invalid);
}

void TestTokenReply::tokenReply()
{
    QFETCH(QByteArray, body);
    const TokenReply reply = ParseTokenReply(body);
    QTEST(int(reply.kind), "kind");
    QTEST(reply.accessToken, "token");
    QTEST(reply.refreshToken, "refresh");
    QTEST(reply.error, "error");
    // expiresIn is compared only for Token rows, since other kinds carry no lifetime.
    if (reply.kind == Kind::Token)
        QTEST(reply.expiresIn, "expiresIn");
    // Every Invalid reply gives a reason and never a token.
    if (reply.kind == Kind::Invalid) {
        QVERIFY(!reply.problem.isEmpty());
        QVERIFY(reply.accessToken.isEmpty());
    }
}

void TestTokenReply::errorReplyKeepsCodeAndPrintableDescription()
{
    TokenReply reply = ParseTokenReply(R"({"error":"invalid_grant","error_description":"Bad Request"})");
    QCOMPARE(reply.errorDescription, QStringLiteral("Bad Request"));
    // A description that could start a new log line is dropped, the code kept.
    reply = ParseTokenReply("{\"error\":\"invalid_grant\",\"error_description\":\"x\\n2026 forged line\"}");
    QCOMPARE(int(reply.kind), int(Kind::Error));
    QCOMPARE(reply.error, QStringLiteral("invalid_grant"));
    QVERIFY(reply.errorDescription.isEmpty());
}

void TestTokenReply::deviceReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("uri");
    QTest::addColumn<qint64>("interval");

    QTest::newRow("RFC 8628 example")
        << QByteArray(R"({"device_code":"GmRhmhcxhwAzkoEqiMEg_DnyEysNkuNhszIySk9eS","user_code":"WDJB-MJHT",
            "verification_uri":"https://example.com/device",
            "verification_uri_complete":"https://example.com/device?user_code=WDJB-MJHT",
            "expires_in":1800,"interval":5})")
        << true << "https://example.com/device" << qint64(5);
    // verification_url is accepted in place of verification_uri, and a missing interval becomes 5.
    QTest::newRow("google's member name, no interval")
        << QByteArray(
               R"({"device_code":"d","user_code":"ABC-DEF","verification_url":"https://www.google.com/device",
            "expires_in":1800})")
        << true << "https://www.google.com/device" << qint64(5);
    // An interval of 0 is raised to 1.
    QTest::newRow("interval kept within bounds")
        << QByteArray(R"({"device_code":"d","user_code":"u","verification_uri":"https://e.example/d",
            "expires_in":600,"interval":0})")
        << true << "https://e.example/d" << qint64(1);
    // A missing device code, a non-web address, control characters in the user code, a lifetime in
    // words and an error reply all fail.
    QTest::newRow("no device code")
        << QByteArray(R"({"user_code":"u","verification_uri":"https://e.example/d","expires_in":600})")
        << false << QString() << qint64(5);
    QTest::newRow("address not a web address")
        << QByteArray(R"({"device_code":"d","user_code":"u","verification_uri":"file:///etc/passwd",
            "expires_in":600})")
        << false << QString() << qint64(5);
    QTest::newRow("user code with control characters")
        << QByteArray("{\"device_code\":\"d\",\"user_code\":\"u\\u001b]0;x\",\"verification_uri\":"
                      "\"https://e.example/d\",\"expires_in\":600}")
        << false << QString() << qint64(5);
    QTest::newRow("lifetime a string of words")
        << QByteArray(R"({"device_code":"d","user_code":"u","verification_uri":"https://e.example/d",
            "expires_in":"long"})")
        << false << QString() << qint64(5);
    QTest::newRow("error reply") << QByteArray(R"({"error":"invalid_client"})") << false << QString()
                                 << qint64(5);
}

void TestTokenReply::deviceReply()
{
    QFETCH(QByteArray, body);
    const DeviceReply reply = ParseDeviceReply(body);
    QTEST(reply.ok, "ok");
    if (reply.ok) {
        QTEST(reply.verificationUri, "uri");
        QTEST(reply.interval, "interval");
    } else {
        // A failed parse always states its problem.
        QVERIFY(!reply.problem.isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestTokenReply)
#include "tst_token_reply.moc"
