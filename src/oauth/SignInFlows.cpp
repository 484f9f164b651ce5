// The browser and device sign-ins, step by step as RFC 6749, 7636, 8252 and
// 8628 give them. One worker thread per sign-in.
#include "oauth/SignInFlows.h"
#include "i18n/Translate.h"
#include "oauth/LoopbackRedirect.h"
#include "oauth/OAuthProviders.h"
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <thread>

namespace qp {
namespace {

// Base64url without padding gives only letters, digits, '-' and '_'. Such text fits a PKCE
// verifier and can go into a query unescaped.
constexpr auto kBase64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
// Each single HTTP request waits at most this long; Left caps the remaining sign-in time with it.
constexpr int kRequestMs = 30 * 1000;

QByteArray RandomText(int bytes)
{
    // The bytes come from Qt's system generator, which draws on the operating system's secure
    // source. Once encoded, 32 bytes make 43 characters and 16 bytes make 22.
    QByteArray random(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(random.begin(), random.end());
    return random.toBase64(kBase64Url);
}

// Texts from the authorization server shown to the user: its RFC 6749 error
// charset only, bounded, so a hostile redirect cannot reshape a line.
QString Shown(const QString &text)
{
    QString out;
    // At most 200 characters are kept, and any character outside printable ASCII becomes '?'. A
    // newline in an error description therefore shows as '?'.
    for (QChar c : text.left(200))
        out += (c.unicode() >= 0x20 && c.unicode() <= 0x7e) ? c : u'?';
    return out;
}

// An endpoint address the sign-in may use: https with a host.
std::optional<QUrl> HttpsEndpoint(const QString &text, const char *key, QString &error)
{
    const QUrl url(text, QUrl::StrictMode);
    // An empty text, an invalid URL, a scheme other than https or a missing host all give the same
    // message, which names the setting key passed in.
    if (text.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        error = Format(texts::SignIn010, {QString::fromLatin1(key)});
        return std::nullopt;
    }
    return url;
}

// Without a pause event the thread sleeps the full time and can never report a cancel. With ms 0
// the event serves as a quick check of whether the user cancelled.
bool Pause(const SignInEvents &events, int ms)
{
    if (events.pause)
        return events.pause(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

int Left(const QDeadlineTimer &deadline, int atMost = kRequestMs)
{
    // The remaining time is clamped to between 1 ms and atMost. With 95 000 ms left this gives 30
    // 000; with 400 ms left it gives 400; an expired deadline gives 1, never 0.
    return int(std::clamp<qint64>(deadline.remainingTime(), 1, atMost));
}

// The refresh token of a token reply, or the user's reason why there is none.
SignInResult Granted(const TokenReply &reply)
{
    SignInResult out;
    switch (reply.kind) {
    case TokenReply::Kind::Token:
        // A sign-in exists only to obtain a refresh token, so a reply with an access token alone
        // counts as a failure.
        if (reply.refreshToken.isEmpty())
            out.error = Text(texts::SignIn011);
        else
            out.refreshToken = QString::fromLatin1(reply.refreshToken);
        break;
    case TokenReply::Kind::Error:
        out.error = Format(texts::SignIn005,
                           {Shown(reply.errorDescription.isEmpty()
                                      ? reply.error
                                      : reply.error + QStringLiteral(": ") + reply.errorDescription)});
        break;
    case TokenReply::Kind::Invalid:
        // For an Invalid reply, problem holds what AskTokenEndpoint or the parser found, such as
        // "HTTP status 503".
        out.error = Format(texts::SignIn012, {reply.problem});
        break;
    }
    return out;
}

// What both flows need before they start: the client id and the token
// endpoint, and the flow's own endpoint (the authorization or device address).
struct FlowStart {
    QString clientId;
    QString scopes;
    QUrl own;
    QUrl token;
};

std::optional<FlowStart> Start(const TAccount &account, bool device, QString &error)
{
    const OAuthPreset endpoints = EndpointsOf(account);
    // The client id is checked first. A missing id reports SignIn009 with the account name even
    // when the URLs are also unusable.
    FlowStart start{account.OAuthClientID.trimmed(), endpoints.scopes, {}, {}};
    if (start.clientId.isEmpty()) {
        error = Format(texts::SignIn009, {account.Name});
        return std::nullopt;
    }
    const std::optional<QUrl> own = device
                                        ? HttpsEndpoint(endpoints.deviceUrl, "OAuthDeviceURL", error)
                                        : HttpsEndpoint(endpoints.authorizeUrl, "OAuthAuthorizeURL", error);
    // The token endpoint is checked even when the flow's own endpoint failed. Its message then
    // overwrites the first, so with both bad the user sees the OAuthTokenURL message.
    const std::optional<QUrl> token = HttpsEndpoint(endpoints.tokenUrl, "OAuthTokenURL", error);
    if (!own || !token)
        return std::nullopt;
    start.own = *own;
    start.token = *token;
    return start;
}

} // namespace

QByteArray NewCodeVerifier()
{
    return RandomText(32);
}

QByteArray CodeChallengeS256(const QByteArray &verifier)
{
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256).toBase64(kBase64Url);
}

SignInResult SignInWithBrowser(const TAccount &account, const SignInEvents &events, int limitMs)
{
    // The clock starts before any setup, so listening, the user's time in the browser and the
    // token request all count against limitMs.
    const QDeadlineTimer deadline(limitMs);
    SignInResult out;
    const std::optional<FlowStart> start = Start(account, false, out.error);
    if (!start)
        return out;
    LoopbackRedirect redirect;
    // The listener must exist before the URL is built, because redirect_uri carries the port the
    // system picked.
    if (!redirect.listen(out.error))
        return out;
    const QByteArray verifier = NewCodeVerifier();
    // The 22-character state ties the redirect to this request: wait only accepts a redirect that
    // carries it back.
    const QString state = QString::fromLatin1(RandomText(16));
    // RFC 6749 section 4.1.1 with RFC 7636 section 4.3; an address's own query is kept.
    QList<std::pair<QByteArray, QString>> fields{
        {"response_type", QStringLiteral("code")},
        {"client_id", start->clientId},
        {"redirect_uri", redirect.redirectUri()},
        {"state", state},
        {"code_challenge", QString::fromLatin1(CodeChallengeS256(verifier))},
        {"code_challenge_method", QStringLiteral("S256")}};
    // When no scope is set, no scope field is sent at all, rather than an empty one.
    if (!start->scopes.isEmpty())
        fields.append({"scope", start->scopes});
    if (!account.User.isEmpty())
        fields.append({"login_hint", account.User});
    // Google gives a refresh token only when asked for offline access.
    if (account.OAuthProvider == QLatin1String("google")) {
        fields.append({"access_type", QStringLiteral("offline")});
        fields.append({"prompt", QStringLiteral("consent")});
    }
    QUrl authorize = start->own;
    QByteArray query = authorize.query(QUrl::FullyEncoded).toLatin1();
    query += (query.isEmpty() ? "" : "&") + FormBody(fields);
    authorize.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    // A missing openBrowser event is treated the same as a browser that failed to open.
    if (!events.openBrowser || !events.openBrowser(authorize)) {
        out.error = Text(texts::SignIn004);
        return out;
    }
    bool cancelled = false;
    const auto keepWaiting = [&] {
        // Pause with 0 ms asks only whether the user cancelled. The result is recorded so that a
        // missing arrival can be told apart as a cancel or a timeout.
        cancelled = !Pause(events, 0);
        return !cancelled;
    };
    const std::optional<LoopbackRedirect::Arrival> arrival =
        redirect.wait(state, deadline.remainingTime(), keepWaiting);
    if (!arrival) {
        // SignIn008 is used when keepWaiting saw a cancel; otherwise the wait ran out and
        // SignIn007 is used.
        out.error = Text(cancelled ? texts::SignIn008 : texts::SignIn007);
        return out;
    }
    // The server sent the browser back with an error, such as access_denied, instead of a code.
    if (!arrival->error.isEmpty()) {
        out.error = Format(texts::SignIn005, {Shown(arrival->error)});
        return out;
    }
    // RFC 6749 section 4.1.3 with the verifier of RFC 7636 section 4.5.
    const QByteArray body =
        FormBody(QList<std::pair<QByteArray, QString>>{{"grant_type", QStringLiteral("authorization_code")},
                                                       {"code", arrival->code},
                                                       {"redirect_uri", redirect.redirectUri()},
                                                       {"code_verifier", QString::fromLatin1(verifier)}} +
                 ClientFields(account));
    // The code is exchanged with the same redirect_uri and the verifier whose challenge went out.
    // The request may take at most what is left of limitMs, capped at 30 s.
    return Granted(AskTokenEndpoint(events.send, start->token, body, Left(deadline)));
}

SignInResult SignInWithDeviceCode(const TAccount &account, const SignInEvents &events, int limitMs)
{
    const QDeadlineTimer deadline(limitMs);
    SignInResult out;
    const std::optional<FlowStart> start = Start(account, true, out.error);
    if (!start)
        return out;
    // RFC 8628 section 3.1.
    QList<std::pair<QByteArray, QString>> fields{{"client_id", start->clientId}};
    if (!start->scopes.isEmpty())
        fields.append({"scope", start->scopes});
    HttpsRequest request;
    request.url = start->own;
    request.formBody = FormBody(fields);
    request.timeoutMs = Left(deadline);
    request.maxBytes = kMaxTokenReplyBytes;
    const HttpsReply reply = events.send(request);
    // Either the request failed or the status was not 200. If a body came back it may still hold
    // an OAuth error, so a 400 with invalid_client shows that code. Otherwise the transport error
    // or, say, "HTTP status 500" is shown.
    if (!reply.error.isEmpty() || reply.status != 200) {
        const TokenReply refused = reply.error.isEmpty() ? ParseTokenReply(reply.body) : TokenReply{};
        out.error = refused.kind == TokenReply::Kind::Error
                        ? Format(texts::SignIn005, {Shown(refused.error)})
                        : Format(texts::SignIn012,
                                 {reply.error.isEmpty() ? QStringLiteral("HTTP status %1").arg(reply.status)
                                                        : reply.error});
        return out;
    }
    const DeviceReply granted = ParseDeviceReply(reply.body);
    if (!granted.ok) {
        out.error = Format(texts::SignIn012, {granted.problem});
        return out;
    }
    // Showing the code is optional: without this event the user never sees it, and polling simply
    // runs until the code expires.
    if (events.showCode)
        events.showCode(granted.userCode, granted.verificationUri, granted.verificationUriComplete);
    // RFC 8628 section 3.4: poll at the interval until the code expires.
    const QDeadlineTimer codeLife(granted.expiresIn * 1000);
    qint64 interval = granted.interval;
    // The poll body is built once and sent unchanged on every poll.
    const QByteArray poll =
        FormBody(QList<std::pair<QByteArray, QString>>{
                     {"grant_type", QStringLiteral("urn:ietf:params:oauth:grant-type:device_code")},
                     {"device_code", QString::fromLatin1(granted.deviceCode)}} +
                 ClientFields(account));
    for (;;) {
        // The code's expiry is checked before the overall deadline, so when both have passed the
        // user sees SignIn006.
        if (codeLife.hasExpired()) {
            out.error = Text(texts::SignIn006);
            return out;
        }
        if (deadline.hasExpired()) {
            out.error = Text(texts::SignIn007);
            return out;
        }
        // The first poll comes one interval after the code is shown. Each wait lasts the interval
        // but never runs past the deadline: with an interval of 5 and 2 s left, it waits 2000 ms.
        if (!Pause(events,
                   int(std::min<qint64>(interval * 1000, std::max<qint64>(1, deadline.remainingTime()))))) {
            out.error = Text(texts::SignIn008);
            return out;
        }
        const TokenReply answer = AskTokenEndpoint(events.send, start->token, poll, Left(deadline));
        if (answer.kind == TokenReply::Kind::Error && answer.error == QLatin1String("authorization_pending"))
            continue;
        // Section 3.5: slow down by five seconds for this and every later poll.
        if (answer.kind == TokenReply::Kind::Error && answer.error == QLatin1String("slow_down")) {
            // Each slow_down adds another 5 s, so the interval goes 5, 10, 15, and so on.
            interval += 5;
            continue;
        }
        if (answer.kind == TokenReply::Kind::Error && answer.error == QLatin1String("expired_token")) {
            out.error = Text(texts::SignIn006);
            return out;
        }
        // No reply at all (network trouble): polled again, less often (section 3.5).
        if (answer.kind == TokenReply::Kind::Invalid && answer.status == 0) {
            // The interval doubles up to a 60 s ceiling: 5, 10, 20, 40, 60.
            interval = std::min<qint64>(interval * 2, 60);
            continue;
        }
        // Anything else ends the polling: a token, another error such as access_denied, or an
        // unusable reply that did come with an HTTP status.
        return Granted(answer);
    }
}

} // namespace qp
