// The two ways a user grants a sending account access, each ending in a
// refresh token: the authorization code with PKCE (RFC 7636) through the
// system browser and a loopback redirect (RFC 8252 section 7.3), and the
// device authorization grant (RFC 8628) for machines without a browser.
// Blocking: each runs on one worker thread (never the UI thread) and talks to
// the user through the events, which may be called on that thread.
#pragma once
#include "core/Options.h"
#include "oauth/TokenEndpoint.h"
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace qp {

struct SignInEvents {
    // Shows the authorization page; false: no browser could be opened.
    std::function<bool(const QUrl &)> openBrowser;
    // The device grant's code and where to enter it (complete: the address with
    // the code in it, when the server gives one).
    std::function<void(const QString &userCode, const QString &verificationUri, const QString &complete)>
        showCode;
    // Waits this long unless the user cancels; false: cancelled. Empty: a plain wait.
    std::function<bool(int ms)> pause;
    HttpsSender send = SendHttpsRequest;
};

struct SignInResult {
    std::optional<QString> refreshToken;
    QString error; // for the user; never holds a code or token
};

// limitMs bounds the whole sign-in, the user's time in the browser included.
SignInResult SignInWithBrowser(const TAccount &account, const SignInEvents &events, int limitMs);
SignInResult SignInWithDeviceCode(const TAccount &account, const SignInEvents &events, int limitMs);

// PKCE (RFC 7636 section 4.1): a verifier of 43 characters from 32 random bytes,
// and its S256 challenge (section 4.2).
QByteArray NewCodeVerifier();
QByteArray CodeChallengeS256(const QByteArray &verifier);

} // namespace qp
