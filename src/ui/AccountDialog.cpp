// The account editor: a form of the account's keys with the checks the
// smarthost fields have, per account. UI thread.
#include "ui/AccountDialog.h"
#include "core/Desktop.h"
#include "core/IniFile.h"
#include "core/SendingAccounts.h"
#include "core/TextHelpers.h"
#include "delivery/AccountSecret.h"
#include "dns/DnsMessage.h"
#include "i18n/Translate.h"
#include "oauth/OAuthProviders.h"
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qp {
namespace {

// The settings values behind the items of the lists, in item order.
const QStringList kSecurityValues{QStringLiteral("starttls"), QStringLiteral("tls"), QStringLiteral("none")};
// Listed in the same order as the items of cbAuth (password, then OAuth 2.0), so a combo index
// maps directly to the value stored in the account.
const QStringList kAuthValues{QStringLiteral("password"), QStringLiteral("oauth2")};
// "custom" is the last item and the one shown when the account names no provider.
const QStringList kProviderValues{QStringLiteral("google"), QStringLiteral("microsoft"),
                                  QStringLiteral("custom")};
// These three ports are the only ones PortSecurityMismatch and SuggestedPort treat specially; any
// other port, such as 2525, passes with any security.
constexpr int kStartTlsPort = 587;
constexpr int kImplicitTlsPort = 465;
constexpr int kSmtpPort = 25;

// The box is parented to the given widget, so Qt deletes it with the dialog; maxLength caps what
// can be typed or pasted.
QLineEdit *edit(QWidget *parent, const char *name, int maxLength, const QString &text)
{
    auto *box = new QLineEdit(text, parent);
    box->setObjectName(QLatin1String(name));
    box->setMaxLength(maxLength);
    return box;
}

// indexOf gives -1 for a value not in the list, and std::max turns that into 0; an unknown
// security such as "ssl" opens showing the first item, STARTTLS.
QComboBox *choice(QWidget *parent, const char *name, const QStringList &items, const QStringList &values,
                  const QString &value)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    box->addItems(items);
    box->setCurrentIndex(std::max<int>(0, int(values.indexOf(value))));
    return box;
}

bool isHttpsUrl(const QString &text)
{
    return text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) && text.size() > 8 &&
           !text.contains(u' ');
}

} // namespace

QString PortSecurityMismatch(int port, const QString &security)
{
    // 465 is TLS from the first byte, 587 and 25 start in clear and upgrade
    // with STARTTLS. Either mismatch leaves both ends waiting for the other.
    if (port == kImplicitTlsPort && security == QLatin1String("starttls"))
        return Text(texts::Configuration080);
    if ((port == kStartTlsPort || port == kSmtpPort) && security == QLatin1String("tls"))
        return Format(texts::Configuration081, {QString::number(port)});
    return {};
}

// Compares the text, not the number, so "0587" is returned unchanged; choosing "tls" with "587"
// gives "465", and choosing "starttls" with "465" gives "587". Port 25 is never changed.
QString SuggestedPort(const QString &port, const QString &security)
{
    if (security == QLatin1String("tls") && port == QString::number(kStartTlsPort))
        return QString::number(kImplicitTlsPort);
    if (security == QLatin1String("starttls") && port == QString::number(kImplicitTlsPort))
        return QString::number(kStartTlsPort);
    return port;
}

// An IP literal is accepted when QHostAddress parses it, since IsHostName is given only the
// Latin-1 bytes of the text.
bool IsServerName(const QString &text)
{
    return IsHostName(text.toLatin1()) || !QHostAddress(text).isNull();
}

AccountDialog::AccountDialog(const TAccount &a, QWidget *parent) : QDialog(parent)
{
    using namespace texts;
    setObjectName(QStringLiteral("frmCuenta"));
    setWindowTitle(QStringLiteral("quickPost Server: ") + Text(Configuration433));
    auto *form = new QFormLayout;
    txtName = edit(this, "txtName", 255, a.Name);
    txtSenders = edit(this, "txtSenders", 32767, a.Senders.join(QStringLiteral(", ")));
    txtSenders->setToolTip(u' ' + Text(Configuration434) + u' ');
    txtSenders->setMinimumWidth(fontMetrics().averageCharWidth() * 48);
    txtServer = edit(this, "txtServer", 255, a.Server);
    txtPort = edit(this, "txtPort", 5, QString::number(a.Port));
    txtPort->setMaximumWidth(fontMetrics().averageCharWidth() * 8);
    cbSecurity =
        choice(this, "cbSecurity", {Text(Configuration034), Text(Configuration035), Text(Configuration036)},
               kSecurityValues, a.Security);
    txtUser = edit(this, "txtUser", 255, a.User);
    cbAuth = choice(this, "cbAuth", {Text(Configuration038), Text(Configuration432)}, kAuthValues, a.Auth);
    // Always opens empty: the stored secret is never shown, and leaving the box empty keeps it
    // (see typedPassword).
    txtPassword = edit(this, "txtPassword", 255, {});
    txtPassword->setEchoMode(QLineEdit::Password);
    txtPassword->setPlaceholderText(Text(Configuration050));
    txtPassword->setToolTip(u' ' + Text(Configuration049) + u' ');
    txtPasswordFile = edit(this, "txtPasswordFile", 4096, a.PasswordFile);
    txtPasswordFile->setToolTip(u' ' + Text(Configuration443) + u' ');

    auto *serverRow = new QHBoxLayout;
    serverRow->addWidget(txtServer, 1);
    auto *lblPort = new QLabel(Text(Configuration032), this);
    serverRow->addWidget(lblPort);
    serverRow->addWidget(txtPort);
    lblPassword = new QLabel(Text(Configuration038), this);
    form->addRow(Text(Configuration426), txtName);
    form->addRow(Text(Configuration427), txtSenders);
    form->addRow(Text(Configuration031), serverRow);
    form->addRow(Text(Configuration033), cbSecurity);
    form->addRow(Text(Configuration037), txtUser);
    form->addRow(Text(Configuration428), cbAuth);
    form->addRow(lblPassword, txtPassword);
    form->addRow(Text(Configuration442), txtPasswordFile);

    gbOAuth = new QGroupBox(Text(Configuration432), this);
    gbOAuth->setObjectName(QStringLiteral("gbOAuth"));
    auto *oauth = new QFormLayout(gbOAuth);
    // An account without a provider opens on "custom", so stored endpoints are shown as they are
    // and not replaced by a preset.
    cbProvider =
        choice(gbOAuth, "cbProvider",
               {QStringLiteral("Google"), QStringLiteral("Microsoft"), Text(Configuration436)},
               kProviderValues, a.OAuthProvider.isEmpty() ? QStringLiteral("custom") : a.OAuthProvider);
    txtClientID = edit(gbOAuth, "txtClientID", 512, a.OAuthClientID);
    txtClientSecret = edit(gbOAuth, "txtClientSecret", 512, a.OAuthClientSecret);
    txtAuthorizeURL = edit(gbOAuth, "txtAuthorizeURL", 2000, a.OAuthAuthorizeURL);
    txtTokenURL = edit(gbOAuth, "txtTokenURL", 2000, a.OAuthTokenURL);
    txtDeviceURL = edit(gbOAuth, "txtDeviceURL", 2000, a.OAuthDeviceURL);
    txtScopes = edit(gbOAuth, "txtScopes", 2000, a.OAuthScopes);
    oauth->addRow(Text(Configuration435), cbProvider);
    oauth->addRow(Text(Configuration440), txtClientID);
    oauth->addRow(Text(Configuration460), txtClientSecret);
    oauth->addRow(Text(Configuration437), txtAuthorizeURL);
    oauth->addRow(Text(Configuration438), txtTokenURL);
    oauth->addRow(Text(Configuration439), txtDeviceURL);
    oauth->addRow(Text(Configuration441), txtScopes);

    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(Text(Buttons001), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("btnAceptar"));
    buttons->addButton(Text(Buttons002), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("btnCancelar"));
    // Accepting goes through the overridden accept(), which runs check(); cancelling goes straight
    // to QDialog::reject with no checks.
    connect(buttons, &QDialogButtonBox::accepted, this, &AccountDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(gbOAuth);
    layout->addWidget(buttons);

    // The provider and security lists use activated, which fires only on a user's choice, so
    // opening the dialog never overwrites stored URLs or the port; auth uses currentIndexChanged
    // because only visibility depends on it.
    connect(cbAuth, &QComboBox::currentIndexChanged, this, &AccountDialog::authChanged);
    connect(cbProvider, &QComboBox::activated, this, &AccountDialog::providerChanged);
    connect(cbSecurity, &QComboBox::activated, this, &AccountDialog::securityChanged);
    // The constructor sets cbAuth's index before this connection exists, so the initial visibility
    // is applied by hand here.
    authChanged();
}

void AccountDialog::authChanged()
{
    // value() gives an empty string for index -1, which counts as password login.
    const bool oauth = kAuthValues.value(cbAuth->currentIndex()) == QLatin1String("oauth2");
    gbOAuth->setVisible(oauth);
    lblPassword->setVisible(!oauth);
    txtPassword->setVisible(!oauth);
    // Resizes the dialog to fit after the OAuth group appears or disappears.
    adjustSize();
}

// A preset fills the endpoints and scopes; "custom" leaves them to the user.
void AccountDialog::providerChanged()
{
    const std::optional<OAuthPreset> preset =
        OAuthProviderPreset(kProviderValues.value(cbProvider->currentIndex()));
    if (!preset)
        return;
    txtAuthorizeURL->setText(preset->authorizeUrl);
    txtTokenURL->setText(preset->tokenUrl);
    txtDeviceURL->setText(preset->deviceUrl);
    txtScopes->setText(preset->scopes);
}

void AccountDialog::securityChanged(int index)
{
    // index is the item just chosen; for example, picking implicit TLS while the port reads 587
    // changes the box to 465.
    txtPort->setText(SuggestedPort(txtPort->text(), kSecurityValues.value(index)));
}

TAccount AccountDialog::account() const
{
    // Built from scratch: the OAuth fields are filled only for oauth2, so switching an account to
    // password login leaves them at TAccount's defaults, and the password is never part of the
    // result.
    TAccount a;
    a.Name = txtName->text().trimmed();
    a.Senders = ParseSenders(txtSenders->text());
    a.Server = txtServer->text().trimmed();
    // toInt gives 0 for text that is not a number; check() rejects such text before this value is
    // relied on.
    a.Port = txtPort->text().toInt();
    a.Security = kSecurityValues.value(cbSecurity->currentIndex(), kSecurityValues[0]);
    a.User = txtUser->text().trimmed();
    a.Auth = kAuthValues.value(cbAuth->currentIndex(), kAuthValues[0]);
    a.PasswordFile = txtPasswordFile->text().trimmed();
    if (a.Auth == QLatin1String("oauth2")) {
        a.OAuthProvider = kProviderValues.value(cbProvider->currentIndex(), QStringLiteral("custom"));
        a.OAuthClientID = txtClientID->text().trimmed();
        a.OAuthClientSecret = txtClientSecret->text().trimmed();
        a.OAuthAuthorizeURL = txtAuthorizeURL->text().trimmed();
        a.OAuthTokenURL = txtTokenURL->text().trimmed();
        a.OAuthDeviceURL = txtDeviceURL->text().trimmed();
        // simplified() trims the scopes and collapses each run of whitespace into one space.
        a.OAuthScopes = txtScopes->text().simplified();
    }
    return a;
}

std::optional<QString> AccountDialog::typedPassword() const
{
    // Nothing is returned when the box is empty, which keeps the stored secret, or when OAuth is
    // chosen, where a typed password is ignored.
    if (txtPassword->text().isEmpty() || kAuthValues.value(cbAuth->currentIndex()) == QLatin1String("oauth2"))
        return std::nullopt;
    return txtPassword->text();
}

// The message box is modal; focus then goes to the control the user must correct.
void AccountDialog::fail(const QString &text, QWidget *control)
{
    TheDesktop().messageBoxNow(Text(texts::Dialogs001), text, Desktop::Icon::Warning);
    control->setFocus();
}

// The checks run in order and only the first failure is reported, so the user mends one field at a
// time.
bool AccountDialog::check()
{
    using namespace texts;
    QStringList rejected;
    // rejected collects the entries ParseSenders refused; only the first is named in the warning.
    const QStringList senders = ParseSenders(txtSenders->text(), &rejected);
    if (!rejected.isEmpty()) {
        fail(Format(Configuration444, {rejected.first()}), txtSenders);
        return false;
    }
    if (senders.isEmpty()) {
        fail(Text(Configuration445), txtSenders);
        return false;
    }
    // The senders are stored as one settings value, so their joined form must fit
    // kMaxIniValueLength.
    if (JoinSenders(senders).size() > kMaxIniValueLength) {
        fail(Text(Configuration452), txtSenders);
        return false;
    }
    if (!IsServerName(txtServer->text().trimmed())) {
        fail(Text(Configuration053), txtServer);
        return false;
    }
    const QString port = txtPort->text();
    // "80a" is not all digits and gets Configuration106; "0" or "70000" are digits out of range
    // and get Configuration107. The box's five-character limit keeps toInt from overflowing.
    const bool digits = !port.isEmpty() &&
                        std::all_of(port.begin(), port.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    if (!digits || port.toInt() < 1 || port.toInt() > 65535) {
        fail(Text(digits ? Configuration107 : Configuration106), txtPort);
        return false;
    }
    // Built only after the port text is known to be a valid number, so a.Port is meaningful in the
    // mismatch check.
    const TAccount a = account();
    if (const QString mismatch = PortSecurityMismatch(a.Port, a.Security); !mismatch.isEmpty()) {
        fail(mismatch, cbSecurity);
        return false;
    }
    // A typed password and a password file would be two sources for one secret, so both together
    // are refused.
    if (typedPassword() && !a.PasswordFile.isEmpty()) {
        fail(Text(Configuration451), txtPassword);
        return false;
    }
    if (typedPassword() && a.User.isEmpty()) {
        fail(Text(Configuration063), txtUser);
        return false;
    }
    if (a.Auth == QLatin1String("password") && !a.PasswordFile.isEmpty()) {
        // The rule delivery reads the file by: a regular file of this user, mode 0600.
        QString secret, error;
        // The secret read here is discarded; only whether the file can be read, and the error
        // text, matter.
        if (!ReadAccountSecret(a, secret, error)) {
            fail(error, txtPasswordFile);
            return false;
        }
    }
    // OAuth needs a user, a client ID and HTTPS authorize and token URLs; the device URL may be
    // empty, but if given it must also be HTTPS. Focus goes to the user box when it is empty,
    // otherwise to the client ID.
    if (a.Auth == QLatin1String("oauth2") &&
        (a.User.isEmpty() || a.OAuthClientID.isEmpty() || !isHttpsUrl(a.OAuthAuthorizeURL) ||
         !isHttpsUrl(a.OAuthTokenURL) || (!a.OAuthDeviceURL.isEmpty() && !isHttpsUrl(a.OAuthDeviceURL)))) {
        fail(Text(Configuration446), a.User.isEmpty() ? txtUser : txtClientID);
        return false;
    }
    return true;
}

void AccountDialog::accept()
{
    if (check())
        QDialog::accept();
}

} // namespace qp
