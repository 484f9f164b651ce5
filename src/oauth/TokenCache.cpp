// The per-account token cache and its single refresh. Sender jobs' worker
// threads; the lock is never held across a request.
#include "oauth/TokenCache.h"
#include "core/Clock.h"
#include "i18n/Translate.h"
#include "oauth/OAuthProviders.h"
#include <QCryptographicHash>
#include <QUrl>
#include <chrono>

namespace qp {
namespace {

// The cache keeps digests, not refresh tokens.
QByteArray GrantOf(const QString &refreshToken)
{
    return QCryptographicHash::hash(refreshToken.toUtf8(), QCryptographicHash::Sha256);
}

AccessToken Failure(AccessToken::Outcome outcome, const QString &error)
{
    AccessToken out;
    out.outcome = outcome;
    out.error = error;
    return out;
}

// RFC 6749 section 5.2. These codes say the grant or the client registration
// is not accepted: asking again with the same settings cannot help, so the
// user is asked to act. Every other code (server_error, temporarily_unavailable,
// invalid_request and codes this client does not know) is taken as temporary.
bool NeedsUser(const QString &error)
{
    return error == QLatin1String("invalid_grant") || error == QLatin1String("invalid_client") ||
           error == QLatin1String("unauthorized_client") || error == QLatin1String("invalid_scope");
}

} // namespace

TokenCache::TokenCache(HttpsSender send) : m_send(std::move(send)) {}

AccessToken TokenCache::get(const TAccount &account, const QString &refreshToken, int limitMs)
{
    if (refreshToken.isEmpty())
        return Failure(AccessToken::Outcome::SignInNeeded, Text(texts::Log463));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, limitMs));
    const QByteArray grant = GrantOf(refreshToken);
    const QString key = account.Name + u'\n' + EndpointsOf(account).tokenUrl + u'\n' + account.OAuthClientID;
    std::unique_lock lock(m_lock);
    Entry &entry = m_entries[key];
    for (;;) {
        const qint64 now = SteadySeconds();
        if (!entry.token.isEmpty() && (grant == entry.grant || grant == entry.rotatedGrant) &&
            now < entry.validUntil)
            return AccessToken{AccessToken::Outcome::Ok, entry.token, {}, {}};
        if (entry.last.outcome == AccessToken::Outcome::SignInNeeded && entry.lastGrant == grant &&
            now < entry.lastAt + kRefusedGrantSeconds)
            return entry.last;
        if (!entry.refreshing)
            break;
        // Another delivery is refreshing: its outcome serves this one too.
        const quint64 round = entry.round;
        if (!m_finished.wait_until(lock, deadline, [&] { return entry.round != round; }))
            return Failure(AccessToken::Outcome::Temporary, Text(texts::Log464));
        if (entry.lastGrant == grant) {
            // The delivery that refreshed stores a rotated refresh token; one writer is enough.
            AccessToken shared = entry.last;
            shared.newRefreshToken.clear();
            return shared;
        }
    }
    entry.refreshing = true;
    lock.unlock();
    const int leftMs = int(std::max<qint64>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
               .count()));
    AccessToken result;
    qint64 lifetime = -1;
    try {
        result = refresh(account, refreshToken, leftMs, lifetime);
    } catch (...) {
        result = Failure(AccessToken::Outcome::Temporary, Text(texts::Log464));
    }
    lock.lock();
    entry.refreshing = false;
    ++entry.round;
    entry.last = result;
    entry.lastGrant = grant;
    entry.lastAt = SteadySeconds();
    if (result.outcome == AccessToken::Outcome::Ok) {
        entry.token = result.token;
        entry.grant = grant;
        entry.rotatedGrant = result.newRefreshToken.isEmpty() ? grant : GrantOf(result.newRefreshToken);
        // A token with no stated lifetime, or one too short to renew ahead, serves
        // the deliveries waiting now and is not kept.
        entry.validUntil = lifetime > kRenewAheadSeconds ? entry.lastAt + lifetime - kRenewAheadSeconds : 0;
    } else {
        entry.token.clear();
    }
    m_finished.notify_all();
    return result;
}

AccessToken TokenCache::refresh(const TAccount &account, const QString &refreshToken, int limitMs,
                                qint64 &lifetime) const
{
    const OAuthPreset endpoints = EndpointsOf(account);
    const QUrl url(endpoints.tokenUrl, QUrl::StrictMode);
    if (endpoints.tokenUrl.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("https"))
        return Failure(AccessToken::Outcome::SignInNeeded, Text(texts::Log462));
    // RFC 6749 section 6.
    QList<std::pair<QByteArray, QString>> fields{{"grant_type", QStringLiteral("refresh_token")},
                                                 {"refresh_token", refreshToken}};
    fields += ClientFields(account);
    if (!endpoints.scopes.isEmpty())
        fields.append({"scope", endpoints.scopes});
    const TokenReply reply = AskTokenEndpoint(m_send, url, FormBody(fields), limitMs);
    switch (reply.kind) {
    case TokenReply::Kind::Token: {
        AccessToken out{AccessToken::Outcome::Ok, reply.accessToken, {}, {}};
        if (!reply.refreshToken.isEmpty() && reply.refreshToken != refreshToken.toLatin1())
            out.newRefreshToken = QString::fromLatin1(reply.refreshToken);
        lifetime = reply.expiresIn;
        return out;
    }
    case TokenReply::Kind::Error: {
        // No parentheses of its own: the account's log line puts the reason in a pair.
        const QString said = reply.errorDescription.isEmpty() ? reply.error
                                                              : reply.error + QStringLiteral(": ") + reply.errorDescription;
        if (NeedsUser(reply.error))
            return Failure(AccessToken::Outcome::SignInNeeded, Format(texts::Log460, {said}));
        return Failure(AccessToken::Outcome::Temporary, Format(texts::Log461, {said}));
    }
    case TokenReply::Kind::Invalid:
        break;
    }
    return Failure(AccessToken::Outcome::Temporary, Format(texts::Log461, {reply.problem}));
}

} // namespace qp
