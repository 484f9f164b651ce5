// The terminal sign-in: the settings read as the relay reads them, the account
// found by name, the browser flow when a browser can open here (xdg-open and a
// display), otherwise the device grant with its code printed. Main thread.
#include "app/SignInCommand.h"
#include "core/Options.h"
#include "delivery/AccountSecret.h"
#include "i18n/Translate.h"
#include "oauth/OAuthProviders.h"
#include "oauth/SignInFlows.h"
#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <cstdio>

namespace qp {
namespace {

constexpr int kSignInMs = 15 * 60 * 1000;

void Say(std::FILE *stream, const QString &text)
{
    std::fputs((text + u'\n').toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// A browser can be shown: xdg-open is there and so is a display.
bool BrowserAvailable()
{
    return !QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty() &&
           (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
}

} // namespace

int RunSignInCommand(int &argc, char **argv, const CommandLine &commandLine)
{
    QCoreApplication application(argc, argv);
    LoadOptions();
    const OptionsSnapshot options = CurrentOptions();
    const TAccount *account = nullptr;
    for (const TAccount &candidate : options->Accounts)
        if (candidate.Name == commandLine.signInAccount)
            account = &candidate;
    if (!account) {
        Say(stderr, Format(texts::SignIn015, {commandLine.signInAccount}));
        return 1;
    }
    if (account->Auth != QLatin1String("oauth2")) {
        Say(stderr, Format(texts::SignIn016, {account->Name}));
        return 1;
    }
    SignInEvents events;
    // The address goes to xdg-open as one argument; it is an https address the flow built.
    events.openBrowser = [](const QUrl &url) {
        return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
    };
    events.showCode = [](const QString &code, const QString &uri, const QString &) {
        Say(stdout, Format(texts::SignIn003, {uri, code}));
    };
    const bool browser =
        !commandLine.deviceSignIn && !EndpointsOf(*account).authorizeUrl.isEmpty() && BrowserAvailable();
    if (browser)
        Say(stdout, Format(texts::SignIn002, {account->Name}));
    const SignInResult result = browser ? SignInWithBrowser(*account, events, kSignInMs)
                                        : SignInWithDeviceCode(*account, events, kSignInMs);
    if (!result.refreshToken) {
        Say(stderr, result.error);
        return 1;
    }
    QString error;
    if (!StoreAccountSecret(*account, *result.refreshToken, error)) {
        Say(stderr, Format(texts::SignIn017, {error}));
        return 1;
    }
    Say(stdout, Format(texts::SignIn014, {account->Name}));
    return 0;
}

} // namespace qp
