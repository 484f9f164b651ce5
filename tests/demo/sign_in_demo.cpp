// Opens the sign-in window for a made-up account, for looking at it
// (screenshots under Xvfb, with an xdg-open that does nothing early in PATH);
// with the argument "editor", that account's editor instead. Not part of the product.
#include "core/Options.h"
#include "ui/AccountDialog.h"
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
    account.User = QStringLiteral("ana@example.com");
    if (argc > 1 && QByteArray(argv[1]) == "editor") {
        AccountDialog editor(account);
        editor.exec();
        return 0;
    }
    QString error;
    SignIn(nullptr, account, error);
    return 0;
}
