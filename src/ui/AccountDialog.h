// The editor of one sending account, opened from the settings dialog's
// delivery tab: who sends through it, its server, how it logs in, and for
// OAuth 2.0 the authorization server (a provider preset fills its endpoints).
// Modal, UI thread; the settings dialog keeps the result until "Aceptar".
#pragma once
#include "core/Options.h"
#include <QDialog>
#include <optional>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;

namespace qp {

class AccountDialog final : public QDialog {
    Q_OBJECT
public:
    explicit AccountDialog(const TAccount &account, QWidget *parent = nullptr);

    // The account as edited (valid after accept()).
    TAccount account() const;
    // A password typed in the editor, to be stored as the account's secret; none: unchanged.
    std::optional<QString> typedPassword() const;
    // The checks; the dialog closes only when they pass.
    void accept() override;

private:
    void authChanged();
    void providerChanged();
    void securityChanged(int index);
    bool check();
    void fail(const QString &text, QWidget *control);

    QLineEdit *txtName, *txtSenders, *txtServer, *txtPort, *txtUser, *txtPassword, *txtPasswordFile;
    QComboBox *cbSecurity, *cbAuth, *cbProvider;
    QGroupBox *gbOAuth;
    QLabel *lblPassword;
    QLineEdit *txtAuthorizeURL, *txtTokenURL, *txtDeviceURL, *txtClientID, *txtScopes;
    QLineEdit *txtClientSecret = nullptr;
};

// The text that says how to mend a port the chosen security cannot work on, or empty.
QString PortSecurityMismatch(int port, const QString &security);
// The usual port of the chosen security when the port is the other one's; else the port as it is.
QString SuggestedPort(const QString &port, const QString &security);
// A host name or an IP address: what a connection can be opened to.
bool IsServerName(const QString &text);

} // namespace qp
