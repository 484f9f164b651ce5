// Where a spool file goes and how the client speaks on the way: the sending
// account of its envelope sender (every message to that account's submission
// server, TLS verified, with its login), otherwise the recipient domain's MX
// hosts with TLS as TLSMode says. Read on the sender job's worker thread from
// an options snapshot.
#pragma once
#include "core/Options.h"
#include "oauth/AccessToken.h"
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace qp {

class SmtpClient;
class SmtpTransport;

// True, with the one exchanger (the account's server), when an account takes the message.
bool AccountRoute(const std::optional<TAccount> &account, QStringList &exchangers);
// The client's port, TLS policy and login for the route; TLS events go to log.
// A password is read into the client; an oauth2 account's refresh token is
// only read into *secret (see TakeAccessToken). *secret: the secret as read.
void ConfigureRoute(SmtpClient &client, const TOpciones &options, const std::optional<TAccount> &account,
                    const std::function<void(const QString &)> &log, QString *secret = nullptr);
// For an oauth2 account: the access token from the refresh token, given to
// the client as its bearer token; a new refresh token the server issued is
// stored. A temporary failure becomes the client's setup error (the attempt
// fails and the message waits); SignInNeeded is the caller's to handle.
AccessToken::Outcome TakeAccessToken(SmtpClient &client, const TAccount &account, const QString &refreshToken,
                                     const std::function<void(const QString &)> &log, QString *error);

// The settings dialog's "Probar": connects to the account's server as a
// delivery would, logs in and says goodbye. Blocks up to the time limits: run
// it off the UI thread. True, or false with the failure text. An empty
// transport: the real socket. A password typed in the dialog and not stored
// yet is used instead of the stored one.
bool TestAccount(const TOpciones &options, const TAccount &account, std::unique_ptr<SmtpTransport> transport,
                 QString &failure, const std::optional<QString> &typedPassword = std::nullopt);

} // namespace qp
