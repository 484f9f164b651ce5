// Opens the sign-in window for a made-up account, for looking at it
// (screenshots under Xvfb, with an xdg-open that does nothing early in PATH).
// Not part of the product.
#include "core/Options.h"
#include "ui/SignIn.h"
#include <QApplication>

using namespace qp;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TAccount account;
    account.Name = QStringLiteral("Trabajo");
    account.Auth = QStringLiteral("oauth2");
    account.OAuthProvider = QStringLiteral("microsoft");
    account.OAuthClientID = QStringLiteral("00000000-0000-0000-0000-000000000000");
    QString error;
    SignIn(nullptr, account, error);
    return 0;
}
