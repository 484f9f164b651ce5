// Placeholder until the token endpoint client lands: every request is temporary.
#include "oauth/AccessToken.h"

namespace qp {

AccessToken AccessTokenFor(const TAccount &, const QString &, int)
{
    return {AccessToken::Outcome::Temporary, {}, QStringLiteral("OAuth is not available"), {}};
}

} // namespace qp
