// The access token a sending account logs in with over OAuth 2.0: taken from
// the account's refresh token at its token endpoint, kept until shortly
// before it expires, and refreshed once for all the deliveries of the account
// that need it at the same time. Worker threads; blocks up to the limit.
#pragma once
#include "core/Options.h"
#include <QByteArray>
#include <QString>

namespace qp {

struct AccessToken {
    enum class Outcome {
        Ok,            // token holds a bearer token
        SignInNeeded,  // the grant is gone (invalid_grant): the user must sign in again
        Temporary,     // network or server trouble: try again later
    };
    Outcome outcome = Outcome::Temporary;
    QByteArray token;
    QString error;            // for the log, never a secret
    QString newRefreshToken;  // set when the server issued a new refresh token: store it
};

AccessToken AccessTokenFor(const TAccount &account, const QString &refreshToken, int limitMs);

} // namespace qp
