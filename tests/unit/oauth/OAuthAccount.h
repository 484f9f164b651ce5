// The OAuth account the oauth tests sign in and refresh with: a custom
// provider at auth.example. Single-threaded test code.
#pragma once
#include "core/Options.h"

namespace qp::test {

inline TAccount OAuthAccount(const QString &name = QStringLiteral("work"))
{
    TAccount account;
    account.Name = name;
    account.Auth = QStringLiteral("oauth2");
    account.User = QStringLiteral("ana@example.com");
    account.OAuthProvider = QStringLiteral("custom");
    account.OAuthAuthorizeURL = QStringLiteral("https://auth.example/authorize?tenant=x");
    account.OAuthTokenURL = QStringLiteral("https://auth.example/token");
    account.OAuthDeviceURL = QStringLiteral("https://auth.example/device");
    account.OAuthClientID = QStringLiteral("client+1");
    account.OAuthScopes = QStringLiteral("smtp offline");
    return account;
}

} // namespace qp::test
