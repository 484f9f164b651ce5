// Sending account or MX hosts, TLS policy and login. Worker thread of one sender job.
#include "delivery/DeliveryRoute.h"
#include "core/SendingAccounts.h"
#include "delivery/AccountSecret.h"
#include "delivery/ExchangerAddresses.h"
#include "delivery/HeloName.h"
#include "delivery/SmtpClient.h"
#include "delivery/SmtpFailure.h"
#include "delivery/SocketTransport.h"
#include "core/TextHelpers.h"
#include "i18n/Translate.h"

namespace qp {
namespace {

constexpr int kSmartHostGreetingMs = 60 * 1000;
// The token endpoint's answer, all of it (the request itself has its own limits).
constexpr int kTokenLimitMs = 60 * 1000;

bool isOAuth(const TAccount &account) { return account.Auth == QLatin1String("oauth2"); }

} // namespace

bool AccountRoute(const std::optional<TAccount> &account, QStringList &exchangers)
{
    if (!account || account->Server.isEmpty())
        return false;
    exchangers = QStringList{account->Server};
    return true;
}

void ConfigureRoute(SmtpClient &client, const TOpciones &options, const std::optional<TAccount> &account,
                    const std::function<void(const QString &)> &log, QString *secret)
{
    client.OnTls = [log](const TlsSession &session) {
        log(Format(session.verified ? texts::Log133 : texts::Log134, {session.version, session.cipher}));
    };
    // The refusal may be an exchanger's reply of many lines: one escaped line.
    client.OnTlsFallback = [log, host = client.Host](const QString &failure) {
        log(Format(texts::Log135, {EscapeForLog(host), ReplyForLog(failure)}));
    };
    if (!account) {
        if (options.TLSMode == QLatin1String("off"))
            client.Tls = SmtpClient::TlsPolicy::Off;
        else if (options.TLSMode == QLatin1String("required"))
            client.Tls = SmtpClient::TlsPolicy::Required;
        else if (options.TLSMode == QLatin1String("verify")) {
            // The certificate must verify for the exchanger's (MX) name; no cleartext.
            client.Tls = SmtpClient::TlsPolicy::Required;
            client.VerifyCertificate = true;
        }
        else
            client.Tls = SmtpClient::TlsPolicy::Opportunistic;
        return;
    }
    // A submission server is named by the user: its certificate must verify.
    client.Port = quint16(account->Port);
    // A server that stays silent is most often waiting for the TLS handshake
    // the settings do not start (465 with STARTTLS): a minute is ample for a greeting.
    client.GreetingLimitMs = kSmartHostGreetingMs;
    client.OnNoGreeting = [log, host = client.Host, port = account->Port] {
        log(Format(texts::Log173,
                   {EscapeForLog(host), QString::number(kSmartHostGreetingMs / 1000), QString::number(port)}));
    };
    if (account->Security == QLatin1String("tls")) {
        client.Tls = SmtpClient::TlsPolicy::Implicit;
        client.VerifyCertificate = true;
    } else if (account->Security == QLatin1String("none")) {
        client.Tls = SmtpClient::TlsPolicy::Off;
    } else {
        client.Tls = SmtpClient::TlsPolicy::Required;
        client.VerifyCertificate = true;
    }
    if (account->User.isEmpty())
        return;
    client.User = account->User;
    QString read, error;
    if (!ReadAccountSecret(*account, read, error))
        client.SetupError = error;
    else if (!isOAuth(*account))
        client.Password = read;
    if (secret)
        *secret = read;
}

AccessToken::Outcome TakeAccessToken(SmtpClient &client, const TAccount &account, const QString &refreshToken,
                                     const std::function<void(const QString &)> &log, QString *error)
{
    const AccessToken token = AccessTokenFor(account, refreshToken, kTokenLimitMs);
    *error = token.error;
    if (token.outcome == AccessToken::Outcome::Ok) {
        client.BearerToken = token.token;
        QString storeError;
        if (!token.newRefreshToken.isEmpty() && !StoreAccountSecret(account, token.newRefreshToken, storeError))
            log(Format(texts::Log432, {EscapeForLog(account.Server), EscapeForLog(storeError)}));
    } else if (token.outcome == AccessToken::Outcome::Temporary) {
        client.SetupError = Format(texts::Log431, {EscapeForLog(account.Server), EscapeForLog(token.error)});
    }
    return token.outcome;
}

bool TestAccount(const TOpciones &options, const TAccount &account, std::unique_ptr<SmtpTransport> transport,
                 QString &failure, const std::optional<QString> &typedPassword)
{
    if (!transport)
        transport = std::make_unique<SocketTransport>(DeliveryConnectHooks({}));
    SmtpClient client(std::move(transport));
    client.Host = account.Server;
    // As a delivery would: a dotless HeloName is not given to the server.
    client.HeloName = ChooseHeloName(options.HeloName, {}).name;
    const auto quiet = [](const QString &) {};
    if (typedPassword && !isOAuth(account)) {
        // Configured without a user, so that no stored password is looked up.
        TAccount route = account;
        route.User.clear();
        ConfigureRoute(client, options, route, quiet);
        client.User = account.User;
        client.Password = *typedPassword;
    } else {
        QString secret, error;
        ConfigureRoute(client, options, account, quiet, &secret);
        if (isOAuth(account) && client.SetupError.isEmpty()
            && TakeAccessToken(client, account, secret, quiet, &error) == AccessToken::Outcome::SignInNeeded) {
            failure = Format(texts::Log430, {EscapeForLog(AccountLabel(account)), EscapeForLog(error)});
            return false;
        }
    }
    try {
        client.openSession(options.Timeout * 1000);
        client.closeSession();
        return true;
    } catch (const SmtpFailure &error) {
        failure = error.text().trimmed();
        try {
            client.closeSession();
        } catch (const SmtpFailure &) {
            // The first failure is the one reported.
        }
        return false;
    }
}

} // namespace qp
