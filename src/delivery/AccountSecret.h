// The secret a sending account logs in with (its password, or for an oauth2
// account the refresh token), never kept in the settings file: from the
// desktop keyring (QtKeychain, one entry per account), or from the account's
// PasswordFile, a file of the user that only the user may read (mode 0600),
// where no keyring answers (headless) or when the settings name one. Any thread.
#pragma once
#include "core/Options.h"
#include <QString>

namespace qp {

// The service name under which the keyring keeps the secrets; the key is
// "user@server" for a password (the smarthost's entry of earlier versions is
// the default account's), "oauth2:user@server" for a refresh token.
inline constexpr const char *kKeyringService = "quickPost";

// True with the secret; false with a clear text in error (never the secret).
bool ReadAccountSecret(const TAccount &account, QString &secret, QString &error);
// Stores the secret: in the account's PasswordFile when it names one (a new
// file of mode 0600 put in place whole), otherwise in the keyring.
bool StoreAccountSecret(const TAccount &account, const QString &secret, QString &error);

} // namespace qp
