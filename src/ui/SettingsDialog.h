// The settings dialog: every option but the window geometry and the language, in
// four tabs, shown from the options record and written back by "Aceptar".
// Created by the main window for one showing, modal, on the UI thread; the
// smarthost test runs on a thread of its own and reports back to the UI thread.
#pragma once
#include "core/Desktop.h"
#include "core/Options.h"
#include "i18n/TextTable.h"
#include <QColor>
#include <QDialog>
#include <QFont>
#include <QList>
#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;
class QWidget;

namespace qp {

class DkimGroup;

// What the delivery tab asks of the delivery side; tests pass their own.
struct AccountActions {
    // Keeps a typed password or a refresh token as the account's secret (UI
    // thread); false with the error text.
    std::function<bool(const TAccount &, const QString &, QString &)> storeSecret;
    // Connects, logs in and says goodbye (on a worker thread); false with the failure text.
    // A password typed in the dialog comes as the third argument; none: the stored one.
    std::function<bool(const TOpciones &, const TAccount &, const std::optional<QString> &, QString &)> test;
    // Signs an OAuth 2.0 account in (UI thread): the refresh token, or nothing with the error text.
    std::function<std::optional<QString>(QWidget *, const TAccount &, QString &)> signIn;
};
// The keyring, the real connection and the real sign-in.
AccountActions DefaultAccountActions();

class SettingsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget *parent = nullptr, AccountActions actions = DefaultAccountActions());

    // The accept steps; the dialog closes only when every check passed and the
    // settings file was written.
    void btnAceptarClick();
    void btnFuentesClick();
    // The font and colour "Aceptar" would take (the font chooser's result).
    QFont chosenFont() const { return m_font; }
    QColor chosenColor() const { return m_color; }
    void setChosenFont(const QFont &font, const QColor &color);
    // "Probar": tests the smarthost as the delivery tab shows it, off the UI thread.
    void btnProbarClick();
    bool smartHostTestRunning() const { return m_testRunning; }
    // The accounts list: add, edit and remove through the account editor (the
    // settings take them at "Aceptar"), sign in and test the selected one.
    void btnAccountAddClick();
    void btnAccountEditClick();
    void btnAccountRemoveClick();
    void btnAccountSignInClick();
    void btnAccountTestClick();
    // Cancel, Esc and the close button; ignored while "Aceptar" waits for the keyring.
    void reject() override;

private:
    // One function per tab; a new tab is one more function and one more call.
    void buildGeneralTab();
    void buildAdvancedTab();
    void buildHeadersTab();
    void buildDeliveryTab();
    void placeDeliveryTab();
    void ApplyDialogTexts();
    void fillFromOptions();
    void applyEnablingRules();
    void chkCerrarClick();
    void chkCancelCloseClick();
    void smartHostEnabling();
    void cbSmartHostSecurityChange(int index);
    // The delivery tab's checks (after those of the other tabs) and its copy into a record.
    bool validateDeliveryTab();
    bool checkPortSecurity();
    bool storeTypedPassword();
    void copyDeliveryTab(TOpciones &o) const;
    void smartHostTested(const QString &host, const QString &user, bool ok, const QString &failure);
    // The test of an account (the smarthost's is the default account's) on a thread of its own.
    void startTest(const TOpciones &options, const TAccount &account, const std::optional<QString> &typed);
    void fillAccounts();
    void accountEnabling();
    bool editAccount(int row);
    bool storeAccountPasswords();
    // The box of a failed check; then the control's tab in front and the focus on it when enabled.
    void failCheck(const QString &text, QWidget *control, Desktop::Icon icon = Desktop::Icon::Warning);

    bool ValidateNumberField(QLineEdit *box, int lowest, int highest, const TextEntry &wrong, const TextEntry &range);
    bool validateLines(QPlainTextEdit *box, const std::function<bool(const QString &)> &good, const TextEntry &hint);
    void showTabOf(QWidget *control);

    // Places in design pixels, scaled to the dialog's font.
    QRect scaled(int left, int top, int width, int height) const;
    void place(QWidget *w, int left, int top, int width, int height);
    void placeFitting(QWidget *w, int left, int top, int width, int height);
    void placeLabel(QLabel *label, int left, int top);
    // Labels at their design left, each box in one column right of the widest label
    // (or at boxLeft), as wide as width allows without passing right.
    void placeColumn(const QList<std::pair<QLabel *, QWidget *>> &rows, int labelLeft, const QList<int> &tops,
                     int boxLeft, int width, int right);

    double m_sx = 1.0, m_sy = 1.0;
    QFont m_font;
    QColor m_color;

    QTabWidget *Pestanyas;
    QWidget *ts1, *ts2, *ts3, *ts4;
    QPushButton *btnAceptar, *btnCancelar;
    // General
    QCheckBox *chkStartWindows, *chkCerrar, *chkCancelClose, *chkUseLog;
    QLineEdit *txtTiempoCerrar, *txtTextoVentana, *txtMaxLinLog, *txtMaxHilos, *txtMaxReintentos;
    QLabel *lblCerrar, *lblMaxLog, *lblMaxThreads, *lblMaxReintentos;
    QPushButton *btnFuentes;
    QGroupBox *gbTray;
    QCheckBox *chkIniciarTray, *chkMinimizarTray, *chkCerrarTray;
    // Advanced
    QCheckBox *chkAllowOthers, *chkLocalUsers, *chkNoReturnMessages;
    QCheckBox *chkDNSSECTrusted;  // the DNS servers validate DNSSEC: DANE applies
    QPlainTextEdit *txtIpMask, *txtServidoresDNS;
    QLabel *lblPort, *lblDNSTimeout, *lblTimeout;
    QLineEdit *txtPuerto, *txtDNSTimeout, *txtTimeout;
    QGroupBox *gbServidoresDNS;
    DkimGroup *gbDkim;
    QRadioButton *rbDNSAutodetectar, *rbDNSEstablecer;
    // Headers
    QGroupBox *gbHeaders;
    QCheckBox *chkXMailer, *chkRemoveHeaders, *chkAddHeaders;
    QPlainTextEdit *txtRemoveHeaders, *txtAddHeaders;
    // Delivery
    QGroupBox *gbSmartHost;
    QLabel *lblSmartHost, *lblSmartHostPort, *lblSmartHostSecurity, *lblSmartHostUser, *lblSmartHostPassword,
        *lblSmartHostPasswordFile, *lblTLSMode, *lblHeloName, *lblRetryDays;
    QLineEdit *txtSmartHost, *txtSmartHostPort, *txtSmartHostUser, *txtSmartHostPassword, *txtSmartHostPasswordFile,
        *txtHeloName, *txtRetryDays;
    QComboBox *cbSmartHostSecurity, *cbTLSMode;
    QPushButton *btnProbar;
    QCheckBox *chkRetryLater;
    QGroupBox *gbAccounts;
    QTreeWidget *lstAccounts;
    QPushButton *btnAccountAdd, *btnAccountEdit, *btnAccountRemove, *btnAccountSignIn, *btnAccountTest;
    // The accounts as edited, and the password typed for each in the editor (stored at "Aceptar").
    QList<TAccount> m_accounts;
    QList<std::optional<QString>> m_accountPasswords;

    AccountActions m_actions;
    bool m_testRunning = false;
    bool m_accepting = false;
};

// Enables or disables a box and greys its background the way a disabled box looks.
void SetFieldEnabled(QWidget *box, bool enabled);
// A label and its box enabled exactly when the check box is ticked.
void FollowCheckBox(const QCheckBox *check, QLabel *label, QWidget *box);
// Puts the second control's left edge gap pixels right of the first one's right edge.
void PlaceBeside(const QWidget *first, QWidget *second, int gap);

} // namespace qp
