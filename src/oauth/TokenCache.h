// Access tokens per sending account: taken from the refresh token at the
// token endpoint, kept until shortly before they expire (steady clock seam),
// and refreshed by one delivery at a time per account while the others wait
// for its outcome within their own limit. Shared by every sender job's
// worker thread; the HTTPS sender is the constructor's seam.
#pragma once
#include "oauth/AccessToken.h"
#include "oauth/TokenEndpoint.h"
#include <condition_variable>
#include <map>
#include <mutex>

namespace qp {

class TokenCache {
public:
    // A token is renewed this long before the server says it expires.
    static constexpr qint64 kRenewAheadSeconds = 60;
    // A refresh token the server called invalid is not offered again for so long.
    static constexpr qint64 kRefusedGrantSeconds = 300;

    explicit TokenCache(HttpsSender send);
    AccessToken get(const TAccount &account, const QString &refreshToken, int limitMs);

private:
    struct Entry {
        QByteArray grant;        // digest of the refresh token the token came from
        QByteArray rotatedGrant; // digest of the refresh token issued with it
        QByteArray token;
        qint64 validUntil = 0; // steady seconds
        bool refreshing = false;
        quint64 round = 0;    // refreshes finished
        QByteArray lastGrant; // the last refresh's grant and outcome
        AccessToken last;
        qint64 lastAt = 0;
    };
    // lifetime: the token's lifetime in seconds as the server gave it (-1: not said).
    AccessToken refresh(const TAccount &account, const QString &refreshToken, int limitMs,
                        qint64 &lifetime) const;

    HttpsSender m_send;
    std::mutex m_lock;
    std::condition_variable m_finished;
    std::map<QString, Entry> m_entries;
};

} // namespace qp
