// The sign-in flows against a scripted authorization server: PKCE's
// challenge, the loopback redirect (state checked, stray requests answered
// and ignored), the code exchange, and the device grant's polling rules.
#include "OAuthAccount.h"
#include "oauth/SignInFlows.h"
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>
#include <mutex>
#include <thread>

using namespace qp;

// The test functions run in declaration order. The _data functions supply the rows for the test of
// the same name.
class TestSignInFlows : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pkceChallengeIsUnpaddedBase64UrlOfSha256();
    void browserSignIn_data();
    void browserSignIn();
    void browserSignInNeedsItsSettings();
    void deviceSignIn_data();
    void deviceSignIn();
};

namespace {

TAccount Account(const QString &name = QStringLiteral("work"))
{
    return test::OAuthAccount(name);
}

// Parses the request's form body as URL-encoded pairs, reading its bytes as Latin-1.
QUrlQuery FormOf(const HttpsRequest &request)
{
    return QUrlQuery(QString::fromLatin1(request.formBody));
}

// A plain HTTP GET to the loopback listener; the status line of the answer.
QByteArray Get(quint16 port, const QByteArray &target)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "no connection";
    // A minimal HTTP/1.1 request; the listener's answer is read until no byte arrives for 5 s or
    // the connection closes.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(5000))
        answer += socket.readAll();
    // Keeps only the status line, up to the first CR; an answer with no CR is returned whole.
    return answer.left(answer.indexOf('\r'));
}

// A scripted token endpoint: replies in order, requests kept.
struct Server {
    // The flows may call the sender from another thread, so the lock guards both lists.
    std::mutex lock;
    QList<HttpsReply> replies;
    QList<HttpsRequest> requests;
    HttpsSender sender()
    {
        return [this](const HttpsRequest &request) {
            std::lock_guard guard(lock);
            requests.append(request);
            return replies.isEmpty() ? HttpsReply{0, {}, {}, QStringLiteral("no more replies")}
                                     : replies.takeFirst();
        };
    }
};

HttpsReply Json(int status, const QByteArray &body)
{
    return HttpsReply{status, "application/json", body, {}};
}

} // namespace

void TestSignInFlows::pkceChallengeIsUnpaddedBase64UrlOfSha256()
{
    // Worked out apart: base64url(sha256(verifier)) without the trailing '='.
    QCOMPARE(CodeChallengeS256("dBjftJeZ4CVP-mJ92K1s-zhMPs2ovTgvDCp4eDLVcd8"),
             QByteArray("TN-IlGoyXb1duVScuIoHYkBB8K99w163VRw3cR--EaQ"));
    // 43 characters is the shortest verifier PKCE allows; two calls must also differ.
    const QByteArray a = NewCodeVerifier(), b = NewCodeVerifier();
    QCOMPARE(a.size(), 43);
    QVERIFY(a != b);
    // Only the unreserved characters PKCE permits in a verifier.
    QVERIFY(
        QRegularExpression(QStringLiteral("^[A-Za-z0-9._~-]+$")).match(QString::fromLatin1(a)).hasMatch());
}

void TestSignInFlows::browserSignIn_data()
{
    // What the scripted browser asks of the loopback listener, in order; the
    // last request normally carries the real redirect. "<state>" stands for
    // the sign-in's own state.
    QTest::addColumn<QList<QByteArray>>("targets");
    QTest::addColumn<QList<QByteArray>>("statuses");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<QString>("errorHas");

    QTest::newRow("redirect with code") << QList<QByteArray>{"/?state=<state>&code=abc%2Bdef"}
                                        << QList<QByteArray>{"HTTP/1.1 200 OK"} << true << QString();
    // The listener answers each stray request (404 for another path, 400 for a wrong or missing
    // state) and keeps waiting until the real redirect arrives.
    QTest::newRow("stray requests first: other path, wrong state, no state")
        << QList<QByteArray>{"/favicon.ico", "/?state=forged&code=evil", "/?code=evil",
                             "/?state=<state>&code=abc%2Bdef"}
        << QList<QByteArray>{"HTTP/1.1 404 Not Found", "HTTP/1.1 400 Bad Request", "HTTP/1.1 400 Bad Request",
                             "HTTP/1.1 200 OK"}
        << true << QString();
    QTest::newRow("user refuses") << QList<QByteArray>{"/?state=<state>&error=access_denied"}
                                  << QList<QByteArray>{"HTTP/1.1 200 OK"} << false
                                  << QStringLiteral("access_denied");
    QTest::newRow("refusal with control characters is shown harmless")
        << QList<QByteArray>{"/?state=<state>&error=x%0D%0Ay"} << QList<QByteArray>{"HTTP/1.1 200 OK"}
        << false << QStringLiteral("x??y");
}

void TestSignInFlows::browserSignIn()
{
    QFETCH(QList<QByteArray>, targets);
    Server server;
    server.replies = {
        Json(200, R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"refresh_token":"rt"})")};
    QUrl opened;
    QList<QByteArray> statuses;
    std::thread browser;
    SignInEvents events;
    events.send = server.sender();
    // SignInWithBrowser blocks this thread while it waits for the redirect, so the browser has to
    // be played on a thread of its own, started from the URL the flow opens.
    events.openBrowser = [&](const QUrl &url) {
        opened = url;
        const QUrlQuery query(url);
        const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
        const QByteArray state = query.queryItemValue("state", QUrl::FullyDecoded).toLatin1();
        browser = std::thread([&, redirect, state] {
            for (QByteArray target : targets)
                statuses << Get(quint16(redirect.port()), target.replace("<state>", state));
        });
        return true;
    };
    // 20000 ms is the time the flow is given before it gives up.
    const SignInResult result = SignInWithBrowser(Account(), events, 20000);
    browser.join();
    QTEST(statuses, "statuses");
    QFETCH(bool, granted);
    QCOMPARE(result.refreshToken.has_value(), granted);
    QFETCH(QString, errorHas);
    QVERIFY2(result.error.contains(errorHas), qPrintable(result.error));

    // The authorization request: RFC 6749 section 4.1.1 with PKCE, the address's own query kept.
    const QUrlQuery query(opened);
    QCOMPARE(opened.host(), QStringLiteral("auth.example"));
    QCOMPARE(query.queryItemValue("tenant"), QStringLiteral("x"));
    QCOMPARE(query.queryItemValue("response_type"), QStringLiteral("code"));
    QCOMPARE(query.queryItemValue("client_id", QUrl::FullyDecoded), QStringLiteral("client+1"));
    QCOMPARE(query.queryItemValue("scope", QUrl::FullyDecoded), QStringLiteral("smtp offline"));
    QCOMPARE(query.queryItemValue("code_challenge_method"), QStringLiteral("S256"));
    const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
    QVERIFY(redirect.port() > 0);
    // The state has at least 16 characters, so a guessed value such as "forged" in the stray row
    // is rejected.
    QVERIFY(query.queryItemValue("state").size() >= 16);
    if (!granted) {
        QVERIFY(server.requests.isEmpty());
        return;
    }
    QCOMPARE(*result.refreshToken, QStringLiteral("rt"));
    // The code exchange: the code as given, the same redirect, the verifier of the challenge.
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(server.requests[0].url, QUrl("https://auth.example/token"));
    const QUrlQuery form = FormOf(server.requests[0]);
    QCOMPARE(form.queryItemValue("grant_type"), QStringLiteral("authorization_code"));
    QCOMPARE(form.queryItemValue("code", QUrl::FullyDecoded), QStringLiteral("abc+def"));
    // The redirect URI in the exchange must equal the one sent in the authorization request.
    QCOMPARE(form.queryItemValue("redirect_uri", QUrl::FullyDecoded), redirect.toString());
    // Hashing the verifier sent in the exchange must give the challenge sent in the authorization
    // request.
    QCOMPARE(CodeChallengeS256(form.queryItemValue("code_verifier").toLatin1()),
             query.queryItemValue("code_challenge").toLatin1());
}

void TestSignInFlows::browserSignInNeedsItsSettings()
{
    Server server;
    SignInEvents events;
    events.send = server.sender();
    int opened = 0;
    // The comma operator counts the call and then returns false, which tells the flow no browser
    // could be opened.
    events.openBrowser = [&](const QUrl &) { return ++opened, false; };
    TAccount account = Account();
    account.OAuthClientID.clear();
    QVERIFY(SignInWithBrowser(account, events, 1000).error.contains(QStringLiteral("OAuthClientID")));
    account = Account();
    // An authorization URL over plain http is refused the same way.
    account.OAuthAuthorizeURL = QStringLiteral("http://auth.example/authorize");
    QVERIFY(SignInWithBrowser(account, events, 1000).error.contains(QStringLiteral("OAuthAuthorizeURL")));
    QCOMPARE(opened, 0);
    // No browser: said so at once.
    const SignInResult noBrowser = SignInWithBrowser(Account(), events, 1000);
    QCOMPARE(opened, 1);
    QVERIFY(!noBrowser.refreshToken && !noBrowser.error.isEmpty());
    // The token without a refresh token is no lasting grant.
    server.replies = {Json(200, R"({"access_token":"at","token_type":"Bearer"})")};
    std::thread browser;
    events.openBrowser = [&](const QUrl &url) {
        const QUrlQuery query(url);
        const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
        const QByteArray state = query.queryItemValue("state").toLatin1();
        // The thread captures by value because it runs after this lambda's locals are gone; its
        // status line is not checked.
        browser = std::thread([=] { Get(quint16(redirect.port()), "/?code=c&state=" + state); });
        return true;
    };
    const SignInResult noRefresh = SignInWithBrowser(Account(), events, 20000);
    browser.join();
    QVERIFY(!noRefresh.refreshToken);
    // The token reply succeeded, but without a refresh token the result holds only an error.
    QVERIFY2(noRefresh.error.contains(QStringLiteral("refresh token")), qPrintable(noRefresh.error));
}

void TestSignInFlows::deviceSignIn_data()
{
    QTest::addColumn<QList<HttpsReply>>("replies");
    QTest::addColumn<QList<int>>("pauses");
    QTest::addColumn<QString>("refreshToken");
    QTest::addColumn<QString>("errorHas");

    // An interval of 2 s in the device reply makes the first pause 2000 ms.
    const HttpsReply device = Json(200, R"({"device_code":"dev-1","user_code":"WDJB-MJHT",
        "verification_uri":"https://auth.example/activate","expires_in":1800,"interval":2})");
    const HttpsReply pending = Json(400, R"({"error":"authorization_pending"})");
    const HttpsReply slow = Json(400, R"({"error":"slow_down"})");
    const HttpsReply token = Json(200, R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt"})");
    const HttpsReply down = HttpsReply{0, {}, {}, QStringLiteral("Connection refused")};
    // Pause 2000 then pending, pause 2000 then slow_down, which raises the interval by 5 s to
    // 7000, pause 7000 then pending, pause 7000 then the token: four polls and four pauses.
    QTest::newRow("pending, slow down, granted")
        << QList<HttpsReply>{device, pending, slow, pending, token} << QList<int>{2000, 2000, 7000, 7000}
        << QStringLiteral("rt") << QString();
    // After the failed connection the next pause grows from 2000 to 4000 ms.
    QTest::newRow("network trouble: polled less often")
        << QList<HttpsReply>{device, down, token} << QList<int>{2000, 4000} << QStringLiteral("rt")
        << QString();
    QTest::newRow("denied") << QList<HttpsReply>{device, pending, Json(400, R"({"error":"access_denied"})")}
                            << QList<int>{2000, 2000} << QString() << QStringLiteral("access_denied");
    // "caducado" comes from the Spanish text of the expiry error.
    QTest::newRow("expired") << QList<HttpsReply>{device, Json(400, R"({"error":"expired_token"})")}
                             << QList<int>{2000} << QString() << QStringLiteral("caducado");
    // The device request itself fails, so there is no polling, no pause, and no code shown.
    QTest::newRow("client refused at the device endpoint")
        << QList<HttpsReply>{Json(401, R"({"error":"invalid_client"})")} << QList<int>{} << QString()
        << QStringLiteral("invalid_client");
    // A device reply without user code or verification URI is unusable; the error says what it
    // lacks.
    QTest::newRow("device reply unusable") << QList<HttpsReply>{Json(200, R"({"device_code":"d"})")}
                                           << QList<int>{} << QString() << QStringLiteral("lacks");
}

void TestSignInFlows::deviceSignIn()
{
    QFETCH(QList<HttpsReply>, replies);
    Server server;
    server.replies = replies;
    QList<int> pauses;
    QString shownCode, shownUri;
    SignInEvents events;
    events.send = server.sender();
    // Records each pause instead of sleeping; returning true lets the polling go on.
    events.pause = [&](int ms) {
        pauses << ms;
        return true;
    };
    events.showCode = [&](const QString &code, const QString &uri, const QString &) {
        shownCode = code;
        shownUri = uri;
    };
    // The 600000 ms limit is never reached, because pause returns at once.
    const SignInResult result = SignInWithDeviceCode(Account(), events, 600000);
    QTEST(pauses, "pauses");
    QTEST(result.refreshToken.value_or(QString()), "refreshToken");
    QFETCH(QString, errorHas);
    QVERIFY2(result.error.contains(errorHas), qPrintable(result.error));
    // The device request always goes out first, so requests[0] exists in every row.
    QCOMPARE(FormOf(server.requests[0]).queryItemValue("client_id", QUrl::FullyDecoded),
             QStringLiteral("client+1"));
    // Rows that failed at the device endpoint stop here; they neither showed a code nor polled.
    if (pauses.isEmpty())
        return;
    QCOMPARE(shownCode, QStringLiteral("WDJB-MJHT"));
    QCOMPARE(shownUri, QStringLiteral("https://auth.example/activate"));
    // requests[1] is the first poll of the token endpoint.
    const QUrlQuery poll = FormOf(server.requests[1]);
    QCOMPARE(server.requests[1].url, QUrl("https://auth.example/token"));
    QCOMPARE(poll.queryItemValue("grant_type", QUrl::FullyDecoded),
             QStringLiteral("urn:ietf:params:oauth:grant-type:device_code"));
    QCOMPARE(poll.queryItemValue("device_code"), QStringLiteral("dev-1"));
}

QTEST_GUILESS_MAIN(TestSignInFlows)
#include "tst_sign_in_flows.moc"
