// Signing a sending account in to its OAuth 2.0 authorization server, from
// the settings dialog: the user's consent in the system browser (or, with no
// browser, on another device) gives a refresh token. UI thread.
#pragma once
#include "core/Options.h"
#include <QString>
#include <optional>

class QWidget;

namespace qp {

// The refresh token, or nothing with the reason in error (also when the user cancelled).
// The caller stores the token as the account's secret.
std::optional<QString> SignIn(QWidget *parent, const TAccount &account, QString &error);

} // namespace qp
