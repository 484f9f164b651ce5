// The authorization servers a user can pick by name: their endpoints and the
// scope that lets a token send mail. No client id is built in: each user
// registers their own application and enters its id. Any thread.
#pragma once
#include "core/Options.h"
#include <QString>
#include <optional>

namespace qp {

struct OAuthPreset {
    QString authorizeUrl;
    QString tokenUrl;
    QString deviceUrl;
    QString scopes;
};

// "google" or "microsoft"; nothing for "custom" and unknown names.
std::optional<OAuthPreset> OAuthProviderPreset(const QString &provider);

// The account's own endpoints and scopes, each empty one taken from its
// provider's preset.
OAuthPreset EndpointsOf(const TAccount &account);

} // namespace qp
