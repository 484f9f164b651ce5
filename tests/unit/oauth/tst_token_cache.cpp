// Access tokens of sending accounts: the refresh request as sent, reuse until
// shortly before expiry (steady clock moved by the test), one refresh shared
// by concurrent deliveries, and the outcome of each kind of endpoint reply.
#include "OAuthAccount.h"
#include "core/Clock.h"
#include "i18n/Translate.h"
#include "oauth/TokenCache.h"
#include <QUrlQuery>
#include <QtTest>
#include <atomic>
#include <mutex>
#include <thread>

using namespace qp;
using Outcome = AccessToken::Outcome;

class TestTokenCache : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void refreshRequestIsTheFormRfc6749Asks();
    void presetFillsAnEmptyTokenAddress();
    void tokenIsKeptUntilShortlyBeforeItExpires();
    void shortLivedOrUnstatedTokenServesOnlyTheDeliveryAtHand();
    void rotatedRefreshTokenIsHandedOnAndMatchesTheCachedToken();
    void concurrentDeliveriesShareOneRefresh();
    void waiterGivesUpAtItsLimit();
    void endpointAnswers_data();
    void endpointAnswers();
    void refusedGrantIsNotOfferedAgainAtOnce();
    void accountWithoutGrantOrEndpointNeedsTheUser();

private:
    std::atomic<qint64> m_now{1000};
};

namespace {

// A token endpoint in the test's hands: it counts requests, keeps the last
// one, answers with the reply given, and may hold every request until released.
struct FakeEndpoint {
    std::mutex lock;
    std::condition_variable released;
    bool holding = false;
    std::atomic<int> requests{0};
    HttpsRequest last;
    HttpsReply reply;

    HttpsSender sender()
    {
        return [this](const HttpsRequest &request) {
            std::unique_lock guard(lock);
            ++requests;
            last = request;
            released.wait(guard, [this] { return !holding; });
            return reply;
        };
    }
    void hold(bool on)
    {
        {
            std::lock_guard guard(lock);
            holding = on;
        }
        released.notify_all();
    }
    void answer(int status, const QByteArray &body)
    {
        std::lock_guard guard(lock);
        reply = HttpsReply{};
        reply.status = status;
        reply.body = body;
    }
};

TAccount Account(const QString &name = QStringLiteral("work"))
{
    return test::OAuthAccount(name);
}

QByteArray Token(const char *token, int expiresIn, const char *refresh = nullptr)
{
    QByteArray body = QByteArray(R"({"access_token":")") + token +
                      R"(","token_type":"Bearer","expires_in":)" + QByteArray::number(expiresIn);
    if (refresh)
        body += QByteArray(R"(,"refresh_token":")") + refresh + '"';
    return body + '}';
}

} // namespace

void TestTokenCache::init()
{
    m_now = 1000;
    SetSteadyClock([this] { return m_now.load(); });
}

void TestTokenCache::cleanup()
{
    SetSteadyClock({});
}

// The refresh token holds '/', '+', '&' and '=', so each must be percent-encoded in the form body;
// reading the form back FullyDecoded then shows it arrives intact.
void TestTokenCache::refreshRequestIsTheFormRfc6749Asks()
{
    FakeEndpoint endpoint;
    endpoint.answer(200, Token("tok", 3600));
    TokenCache cache(endpoint.sender());
    const AccessToken token = cache.get(Account(), QStringLiteral("1//r+e&f=="), 5000);
    QCOMPARE(int(token.outcome), int(Outcome::Ok));
    QCOMPARE(token.token, QByteArray("tok"));
    QVERIFY(token.newRefreshToken.isEmpty());
    // The address, client id and scope compared here come from the account that test::OAuthAccount
    // builds.
    QCOMPARE(endpoint.last.url, QUrl("https://auth.example/token"));
    // The request caps the reply size and never allows more time than the caller's 5000 ms limit.
    QVERIFY(endpoint.last.maxBytes <= kMaxTokenReplyBytes);
    QVERIFY(endpoint.last.timeoutMs <= 5000);
    const QUrlQuery form(QString::fromLatin1(endpoint.last.formBody));
    QCOMPARE(form.queryItemValue("grant_type"), QStringLiteral("refresh_token"));
    QCOMPARE(form.queryItemValue("refresh_token", QUrl::FullyDecoded), QStringLiteral("1//r+e&f=="));
    QCOMPARE(form.queryItemValue("client_id", QUrl::FullyDecoded), QStringLiteral("client+1"));
    QCOMPARE(form.queryItemValue("scope", QUrl::FullyDecoded), QStringLiteral("smtp offline"));
    QVERIFY(!endpoint.last.formBody.contains('+')); // a '+' would reach the server as a space
    // The default account has no client secret, so the form must not carry that member at all.
    QVERIFY(!form.hasQueryItem("client_secret"));
    // Where the provider wants its installed-app secret, the token requests carry it.
    TAccount google = Account();
    google.OAuthClientSecret = QStringLiteral("GOCSPX-x");
    // A refresh token the cache has not seen forces a new request, so last now holds the form sent
    // with the secret.
    cache.get(google, QStringLiteral("other"), 5000);
    QCOMPARE(QUrlQuery(QString::fromLatin1(endpoint.last.formBody)).queryItemValue("client_secret"),
             QStringLiteral("GOCSPX-x"));
}

void TestTokenCache::presetFillsAnEmptyTokenAddress()
{
    FakeEndpoint endpoint;
    endpoint.answer(200, Token("tok", 3600));
    TokenCache cache(endpoint.sender());
    TAccount account = Account();
    account.OAuthProvider = QStringLiteral("google");
    // With the token address cleared and a provider named, the cache takes the address from that
    // provider's preset, as the comparison below checks.
    account.OAuthTokenURL.clear();
    QCOMPARE(int(cache.get(account, QStringLiteral("r"), 5000).outcome), int(Outcome::Ok));
    QCOMPARE(endpoint.last.url, QUrl("https://oauth2.googleapis.com/token"));
}

void TestTokenCache::tokenIsKeptUntilShortlyBeforeItExpires()
{
    FakeEndpoint endpoint;
    endpoint.answer(200, Token("first", 3600));
    TokenCache cache(endpoint.sender());
    QCOMPARE(cache.get(Account(), "r", 5000).token, QByteArray("first"));
    endpoint.answer(200, Token("second", 3600));
    // Trace: the token fetched at 1000 lives until 4600 and is renewed from 4600 -
    // kRenewAheadSeconds on; stopping one second short still returns the cached "first" with no
    // request, and the next second reaches the renewal point.
    m_now += 3600 - TokenCache::kRenewAheadSeconds - 1;
    QCOMPARE(cache.get(Account(), "r", 5000).token, QByteArray("first"));
    QCOMPARE(endpoint.requests.load(), 1);
    m_now += 1;
    QCOMPARE(cache.get(Account(), "r", 5000).token, QByteArray("second"));
    QCOMPARE(endpoint.requests.load(), 2);
    // Each account has its own token.
    QCOMPARE(cache.get(Account("private"), "r", 5000).token, QByteArray("second"));
    QCOMPARE(endpoint.requests.load(), 3);
}

void TestTokenCache::shortLivedOrUnstatedTokenServesOnlyTheDeliveryAtHand()
{
    FakeEndpoint endpoint;
    // A lifetime equal to kRenewAheadSeconds is already inside the renewal margin when it arrives,
    // so the token is used once and each get asks again.
    endpoint.answer(200, Token("brief", int(TokenCache::kRenewAheadSeconds)));
    TokenCache cache(endpoint.sender());
    QCOMPARE(cache.get(Account(), "r", 5000).token, QByteArray("brief"));
    QCOMPARE(cache.get(Account(), "r", 5000).token, QByteArray("brief"));
    QCOMPARE(endpoint.requests.load(), 2);
    // A reply without expires_in is not kept either: two more gets make two more requests, four in
    // all.
    endpoint.answer(200, R"({"access_token":"t","token_type":"Bearer"})");
    cache.get(Account(), "r", 5000);
    cache.get(Account(), "r", 5000);
    QCOMPARE(endpoint.requests.load(), 4);
}

void TestTokenCache::rotatedRefreshTokenIsHandedOnAndMatchesTheCachedToken()
{
    FakeEndpoint endpoint;
    // The reply rotates the grant, so the first get, made with r1, must return r2 for the caller
    // to store.
    endpoint.answer(200, Token("tok", 3600, "r2"));
    TokenCache cache(endpoint.sender());
    const AccessToken first = cache.get(Account(), "r1", 5000);
    QCOMPARE(first.newRefreshToken, QStringLiteral("r2"));
    // The caller stores r2 and asks with it: the token it came with still serves.
    const AccessToken second = cache.get(Account(), "r2", 5000);
    QCOMPARE(second.token, QByteArray("tok"));
    // Nothing rotated on this get, so there is no new refresh token to hand on.
    QVERIFY(second.newRefreshToken.isEmpty());
    QCOMPARE(endpoint.requests.load(), 1);
    // A refresh token from a new sign-in does not get the old grant's token.
    cache.get(Account(), "r3", 5000);
    QCOMPARE(endpoint.requests.load(), 2);
}

void TestTokenCache::concurrentDeliveriesShareOneRefresh()
{
    FakeEndpoint endpoint;
    endpoint.answer(200, Token("shared", 3600, "rotated"));
    // Holding before any thread starts makes the first refresh block inside the sender while the
    // other deliveries call get.
    endpoint.hold(true);
    TokenCache cache(endpoint.sender());
    constexpr int kDeliveries = 10;
    std::vector<AccessToken> results(kDeliveries);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDeliveries; ++i)
        threads.emplace_back([&, i] { results[i] = cache.get(Account(), "r", 20000); });
    // QTRY_COMPARE polls until the first request is recorded; once it is released, the count after
    // the joins shows that no thread sent a second request.
    QTRY_COMPARE(endpoint.requests.load(), 1);
    endpoint.hold(false);
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(endpoint.requests.load(), 1);
    for (const AccessToken &result : results)
        QCOMPARE(result.token, QByteArray("shared"));
    // Only the delivery that refreshed is handed the rotated refresh token to store.
    QCOMPARE(std::count_if(results.begin(), results.end(),
                           [](const AccessToken &r) { return !r.newRefreshToken.isEmpty(); }),
             1);
}

void TestTokenCache::waiterGivesUpAtItsLimit()
{
    FakeEndpoint endpoint;
    endpoint.answer(200, Token("late", 3600));
    endpoint.hold(true);
    TokenCache cache(endpoint.sender());
    AccessToken first;
    // The refresher has a long limit and stays blocked in the held endpoint.
    std::thread refresher([&] { first = cache.get(Account(), "r", 20000); });
    QTRY_COMPARE(endpoint.requests.load(), 1);
    // This get finds a refresh already under way and, with only 50 ms to spare, gives up with a
    // Temporary outcome instead of a token.
    const AccessToken waiter = cache.get(Account(), "r", 50);
    QCOMPARE(int(waiter.outcome), int(Outcome::Temporary));
    QCOMPARE(waiter.error, Text(texts::Log464));
    endpoint.hold(false);
    refresher.join();
    // The refresher still gets its token after the waiter has given up.
    QCOMPARE(first.token, QByteArray("late"));
}

void TestTokenCache::endpointAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("transportError");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("said");

    // Rows store the outcome as an int, and the transport error defaults to empty for rows that
    // reach the endpoint.
    const auto row = [](const char *name, int status, const QByteArray &body, Outcome outcome,
                        const QString &said, const QString &transport = {}) {
        QTest::newRow(name) << status << body << transport << int(outcome) << said;
    };
    // invalid_grant, invalid_client, unauthorized_client and invalid_scope all need a new sign-in;
    // the error text carries the code, then ": ", then the description.
    row("grant revoked", 400, R"({"error":"invalid_grant","error_description":"Token has been revoked."})",
        Outcome::SignInNeeded, "invalid_grant: Token has been revoked.");
    row("client unknown", 401, R"({"error":"invalid_client"})", Outcome::SignInNeeded, "invalid_client");
    row("client not allowed", 400, R"({"error":"unauthorized_client"})", Outcome::SignInNeeded,
        "unauthorized_client");
    row("scope refused", 400, R"({"error":"invalid_scope"})", Outcome::SignInNeeded, "invalid_scope");
    // invalid_request and codes the cache does not know are treated as passing problems, not as a
    // lost grant.
    row("bad request", 400, R"({"error":"invalid_request"})", Outcome::Temporary, "invalid_request");
    row("unknown code", 400, R"({"error":"rate_limited"})", Outcome::Temporary, "rate_limited");
    // For a server error the text cites the HTTP status, not the code in the body.
    row("server error", 500, R"({"error":"server_error"})", Outcome::Temporary, "500");
    row("unavailable", 503, "<html>down</html>", Outcome::Temporary, "503");
    row("redirect", 302, "", Outcome::Temporary, "302");
    row("garbage with 200", 200, "<html>ok</html>", Outcome::Temporary, "JSON");
    // A well-formed token that comes with status 400 is not taken, and the status is named.
    row("token with 400", 400, Token("t", 3600), Outcome::Temporary, "400");
    // Status 0 with a transport error: the outcome is Temporary and the error text carries the
    // transport message.
    row("no connection", 0, "", Outcome::Temporary, "Connection refused", "Connection refused");
}

void TestTokenCache::endpointAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, transportError);
    FakeEndpoint endpoint;
    endpoint.answer(status, body);
    // Set after answer, because answer starts from a fresh reply.
    endpoint.reply.error = transportError;
    TokenCache cache(endpoint.sender());
    // A distinctive refresh token lets the last check confirm that it never shows up in the error
    // text.
    const AccessToken token = cache.get(Account(), QStringLiteral("secret-refresh"), 5000);
    QTEST(int(token.outcome), "outcome");
    QVERIFY(token.token.isEmpty());
    QFETCH(QString, said);
    QVERIFY2(token.error.contains(said), qPrintable(token.error));
    QVERIFY(!token.error.contains(QStringLiteral("secret-refresh")));
}

void TestTokenCache::refusedGrantIsNotOfferedAgainAtOnce()
{
    FakeEndpoint endpoint;
    endpoint.answer(400, R"({"error":"invalid_grant"})");
    TokenCache cache(endpoint.sender());
    // Only the first of ten gets reaches the endpoint; the rest are refused from the cache's
    // record of the refused grant.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(int(cache.get(Account(), "old", 5000).outcome), int(Outcome::SignInNeeded));
    QCOMPARE(endpoint.requests.load(), 1);
    // A new sign-in's refresh token is tried at once; the old one again later.
    endpoint.answer(200, Token("new", 3600));
    // A different refresh token is not covered by that record and is sent at once.
    QCOMPARE(cache.get(Account(), "fresh", 5000).token, QByteArray("new"));
    QCOMPARE(endpoint.requests.load(), 2);
    endpoint.answer(400, R"({"error":"invalid_grant"})");
    // Once kRefusedGrantSeconds have passed, the old refresh token is sent again, making a third
    // request.
    m_now += TokenCache::kRefusedGrantSeconds;
    cache.get(Account(), "old", 5000);
    QCOMPARE(endpoint.requests.load(), 3);
}

void TestTokenCache::accountWithoutGrantOrEndpointNeedsTheUser()
{
    FakeEndpoint endpoint;
    TokenCache cache(endpoint.sender());
    // An empty refresh token needs a sign-in without any request being made.
    QCOMPARE(int(cache.get(Account(), QString(), 5000).outcome), int(Outcome::SignInNeeded));
    TAccount account = Account();
    account.OAuthTokenURL = QStringLiteral("http://auth.example/token"); // not https
    // A token address that is not https is refused before anything is sent, so the endpoint count
    // stays at zero.
    QCOMPARE(int(cache.get(account, "r", 5000).outcome), int(Outcome::SignInNeeded));
    QCOMPARE(endpoint.requests.load(), 0);
}

QTEST_GUILESS_MAIN(TestTokenCache)
#include "tst_token_cache.moc"
