// The process's one token cache, asking over verified HTTPS. Worker threads.
#include "oauth/AccessToken.h"
#include "oauth/TokenCache.h"

namespace qp {

AccessToken AccessTokenFor(const TAccount &account, const QString &refreshToken, int limitMs)
{
    static TokenCache cache(SendHttpsRequest);
    return cache.get(account, refreshToken, limitMs);
}

} // namespace qp
