// The smarthost's password, never kept in the settings file: from the desktop
// keyring (QtKeychain), or, where no keyring answers (headless), from a file
// named in the settings that only its owner may read (mode 0600). Any thread.
#pragma once
#include "core/Options.h"
#include <QString>

namespace qp {

// The service name under which the keyring keeps the password; the key is
// "user@host".
inline constexpr const char *kKeyringService = "quickPost";

// True with the password; false with a clear text in error.
bool ReadSmartHostPassword(const TOpciones &options, QString &password, QString &error);
// Stores the password in the keyring (the settings dialog's side). UI thread.
bool StoreSmartHostPassword(const TOpciones &options, const QString &password, QString &error);

} // namespace qp
