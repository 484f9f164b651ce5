// The two providers most users send through; their endpoints as published.
#include "oauth/OAuthProviders.h"

namespace qp {

// The name is matched exactly; EndpointsOf trims and lower-cases the account's provider before
// asking, so " Google " still finds this preset.
std::optional<OAuthPreset> OAuthProviderPreset(const QString &provider)
{
    if (provider == QLatin1String("google"))
        return OAuthPreset{QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"),
                           QStringLiteral("https://oauth2.googleapis.com/token"),
                           QStringLiteral("https://oauth2.googleapis.com/device/code"),
                           QStringLiteral("https://mail.google.com/")};
    if (provider == QLatin1String("microsoft"))
        return OAuthPreset{QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize"),
                           QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/token"),
                           QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/devicecode"),
                           QStringLiteral("https://outlook.office.com/SMTP.Send offline_access")};
    return std::nullopt;
}

OAuthPreset EndpointsOf(const TAccount &account)
{
    // The account's own values come first. URLs are trimmed, and scopes are simplified so runs of
    // whitespace become single spaces: " a  b " becomes "a b".
    OAuthPreset out{account.OAuthAuthorizeURL.trimmed(), account.OAuthTokenURL.trimmed(),
                    account.OAuthDeviceURL.trimmed(), account.OAuthScopes.simplified()};
    // A custom or unknown provider gets no preset, so empty fields stay empty. The sign-in flows
    // then reject an empty endpoint with a message naming its setting.
    if (const auto preset = OAuthProviderPreset(account.OAuthProvider.trimmed().toLower())) {
        // Only empty fields are filled. A user can override just the token URL and keep the
        // preset's other three values.
        const auto fill = [](QString &field, const QString &fallback) {
            if (field.isEmpty())
                field = fallback;
        };
        fill(out.authorizeUrl, preset->authorizeUrl);
        fill(out.tokenUrl, preset->tokenUrl);
        fill(out.deviceUrl, preset->deviceUrl);
        fill(out.scopes, preset->scopes);
    }
    return out;
}

} // namespace qp
