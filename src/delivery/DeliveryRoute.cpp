// Smarthost or MX hosts, TLS policy and login. Worker thread of one sender job.
#include "delivery/DeliveryRoute.h"
#include "delivery/ExchangerAddresses.h"
#include "delivery/HeloName.h"
#include "delivery/SmartHostPassword.h"
#include "delivery/SmtpClient.h"
#include "delivery/SmtpFailure.h"
#include "delivery/SocketTransport.h"
#include "core/TextHelpers.h"
#include "i18n/Translate.h"

namespace qp {
namespace {

constexpr int kSmartHostGreetingMs = 60 * 1000;

} // namespace

bool SmartHostRoute(const TOpciones &options, QStringList &exchangers)
{
    if (options.SmartHost.isEmpty())
        return false;
    exchangers = QStringList{options.SmartHost};
    return true;
}

void ConfigureRoute(SmtpClient &client, const TOpciones &options, const std::function<void(const QString &)> &log)
{
    client.OnTls = [log](const TlsSession &session) {
        log(Format(session.verified ? texts::Log133 : texts::Log134, {session.version, session.cipher}));
    };
    // The refusal may be an exchanger's reply of many lines: one escaped line.
    client.OnTlsFallback = [log, host = client.Host](const QString &failure) {
        log(Format(texts::Log135, {EscapeForLog(host), ReplyForLog(failure)}));
    };
    if (options.SmartHost.isEmpty()) {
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
    client.Port = quint16(options.SmartHostPort);
    // A server that stays silent is most often waiting for the TLS handshake
    // the settings do not start (465 with STARTTLS): a minute is ample for a greeting.
    client.GreetingLimitMs = kSmartHostGreetingMs;
    client.OnNoGreeting = [log, host = client.Host, port = options.SmartHostPort] {
        log(Format(texts::Log173,
                   {EscapeForLog(host), QString::number(kSmartHostGreetingMs / 1000), QString::number(port)}));
    };
    if (options.SmartHostSecurity == QLatin1String("tls")) {
        client.Tls = SmtpClient::TlsPolicy::Implicit;
        client.VerifyCertificate = true;
    } else if (options.SmartHostSecurity == QLatin1String("none")) {
        client.Tls = SmtpClient::TlsPolicy::Off;
    } else {
        client.Tls = SmtpClient::TlsPolicy::Required;
        client.VerifyCertificate = true;
    }
    if (!options.SmartHostUser.isEmpty()) {
        client.User = options.SmartHostUser;
        QString error;
        if (!ReadSmartHostPassword(options, client.Password, error))
            client.SetupError = error;
    }
}

bool TestSmartHost(const TOpciones &options, std::unique_ptr<SmtpTransport> transport, QString &failure,
                   const std::optional<QString> &typedPassword)
{
    if (!transport)
        transport = std::make_unique<SocketTransport>(DeliveryConnectHooks({}));
    SmtpClient client(std::move(transport));
    client.Host = options.SmartHost;
    // As a delivery would: a dotless HeloName is not given to the server.
    client.HeloName = ChooseHeloName(options.HeloName, {}).name;
    if (typedPassword) {
        // Configured without a user, so that no stored password is looked up.
        TOpciones route = options;
        route.SmartHostUser.clear();
        ConfigureRoute(client, route, [](const QString &) {});
        client.User = options.SmartHostUser;
        client.Password = *typedPassword;
    } else {
        ConfigureRoute(client, options, [](const QString &) {});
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
