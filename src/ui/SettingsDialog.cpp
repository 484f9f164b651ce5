// The settings dialog. Places are design pixels of a 488 x 357 dialog, scaled to
// the dialog's font so that the same language-file layout integers fit any font.
#include "ui/SettingsDialog.h"
#include "core/Desktop.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "core/SendingAccounts.h"
#include "delivery/AccountSecret.h"
#include "delivery/DeliveryRoute.h"
#include "delivery/LoginRefusal.h"
#include "delivery/SmtpTransport.h"
#include "dns/DnsMessage.h"
#include "dns/DnsServers.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "ui/AccountDialog.h"
#include "ui/DkimGroup.h"
#include "ui/SignIn.h"
#include "ui/FontOptions.h"
#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFontDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QHeaderView>
#include <QTabWidget>
#include <QThread>
#include <QTreeWidget>
#include <algorithm>
#include <cmath>
#include <utility>

namespace qp {
namespace {

// The design's font: 13 pixels high, 5 pixels for an average character.
constexpr double kDesignCharWidth = 5.0;
// Together with kDesignCharWidth this yields the scale factors. A font with 7.5-pixel average
// characters and a 19.5-pixel line gives 1.5 on both axes.
constexpr double kDesignLineHeight = 13.0;
// The dialog is this much taller than its design, for the DKIM group under the advanced tab's boxes.
constexpr int kDkimRoom = 128;

// Two spaces on each side keep tab and group titles clear of their frames.
QString padded(const QString &text) { return QStringLiteral("  ") + text + QStringLiteral("  "); }

QString boxText(const QPlainTextEdit *box) { return box->toPlainText(); }

// An empty box gives an empty list rather than one empty string. A trailing newline still yields a
// final empty line, and validateLines skips empty lines.
QStringList boxLines(const QPlainTextEdit *box)
{
    const QString text = box->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

void setBoxLines(QPlainTextEdit *box, const QStringList &lines) { box->setPlainText(lines.join(u'\n')); }

// List boxes never wrap, always show their vertical scroll bar, and let Tab move focus instead of
// inserting a tab character.
QPlainTextEdit *makeListBox(QWidget *parent, const char *name)
{
    auto *box = new QPlainTextEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setTabChangesFocus(true);
    return box;
}

// maxLength caps what can be typed. For example, four characters matches the 9999 upper limit of
// the idle seconds and log lines checks.
QLineEdit *makeEdit(QWidget *parent, const char *name, int maxLength)
{
    auto *box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setMaxLength(maxLength);
    return box;
}

// Creates a widget of any type under the parent and names it, so it can be found by object name.
template <typename W> W *make(QWidget *parent, const char *name)
{
    auto *w = new W(parent);
    w->setObjectName(QLatin1String(name));
    return w;
}

// Only ASCII 0 to 9 count as digits. A sign, a space or a non-ASCII digit makes the field "wrong",
// not "out of range". Empty text returns false here, so callers test emptiness themselves.
bool hasNonDigit(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c < u'0' || c > u'9'; });
}

// The settings values behind the items of the two lists, in item order.
const QStringList kSecurityValues{QStringLiteral("starttls"), QStringLiteral("tls"), QStringLiteral("none")};
// Item order in each combo box matches these lists, so the combo index and the list index are the
// same thing.
const QStringList kTLSModeValues{QStringLiteral("opportunistic"), QStringLiteral("required"), QStringLiteral("off"),
                                 QStringLiteral("verify")};

// A value the list does not know shows as its first item, as delivery reads it.
void selectValue(QComboBox *box, const QStringList &values, const QString &value)
{
    // indexOf gives -1 for an unknown value, and max turns that into 0. An unknown security value
    // therefore shows "starttls", and an unknown TLS mode shows "opportunistic".
    box->setCurrentIndex(std::max<int>(0, int(values.indexOf(value))));
}

// Exact, case-sensitive comparison with "oauth2".
bool isOAuth(const TAccount &account) { return account.Auth == QLatin1String("oauth2"); }

// What the accounts list says of an account's login: its kind, or that it needs the user.
QString loginState(const TAccount &account)
{
    using namespace texts;
    // An empty user wins over every other case. Otherwise a login refused on this server, port and
    // user picks the refused text for its kind; any other account gets the normal text for its
    // kind.
    if (account.User.isEmpty())
        return Text(Configuration429);
    if (LoginRefusedFor(account.Server, account.Port, account.User))
        return Text(isOAuth(account) ? Configuration430 : Configuration431);
    return Text(isOAuth(account) ? Configuration432 : Configuration038);
}

// A host name, or an address literal of RFC 5321 section 4.1.3 ("[192.0.2.1]", "[IPv6:...]").
bool isHeloName(const QString &text)
{
    // Without a leading "[" and a trailing "]" the whole text must be a host name, checked on its
    // Latin-1 bytes.
    if (!text.startsWith(u'[') || !text.endsWith(u']'))
        return IsHostName(text.toLatin1());
    // The brackets are stripped. For example, "[IPv6:::1]" leaves "IPv6:::1", and the part after
    // the case-insensitive "IPv6:" prefix, here "::1", must parse as an IPv6 address. Any other
    // bracketed text must be a valid IP.
    const QString inner = text.mid(1, text.size() - 2);
    if (inner.startsWith(QLatin1String("IPv6:"), Qt::CaseInsensitive))
        return QHostAddress(inner.mid(5)).protocol() == QAbstractSocket::IPv6Protocol;
    return IsValidIP(inner);
}

} // namespace

// Each lambda forwards to the keyring store, the account test or the browser sign-in. The
// constructor accepts other actions in place of these.
AccountActions DefaultAccountActions()
{
    return {
        [](const TAccount &account, const QString &secret, QString &error) {
            return StoreAccountSecret(account, secret, error);
        },
        [](const TOpciones &o, const TAccount &account, const std::optional<QString> &password, QString &failure) {
            return TestAccount(o, account, nullptr, failure, password);
        },
        [](QWidget *parent, const TAccount &account, QString &error) { return SignIn(parent, account, error); },
    };
}

// The disabled Base colour is set to the active Button colour, so a disabled field shows grey
// rather than white. The palette is set before the enabled state changes.
void SetFieldEnabled(QWidget *box, bool enabled)
{
    QPalette palette = box->palette();
    palette.setColor(QPalette::Disabled, QPalette::Base, palette.color(QPalette::Active, QPalette::Button));
    box->setPalette(palette);
    box->setEnabled(enabled);
}

// The label and the field both follow the check box's current state.
void FollowCheckBox(const QCheckBox *check, QLabel *label, QWidget *box)
{
    label->setEnabled(check->isChecked());
    SetFieldEnabled(box, check->isChecked());
}

// Only x moves. The gap is in real pixels, not design units, and the second widget keeps its own
// y.
void PlaceBeside(const QWidget *first, QWidget *second, int gap)
{
    second->move(first->x() + first->width() + gap, second->y());
}

// Order matters here. The scale factors come before any placing. Every tab is built before the
// button loop, which touches buttons created inside the tabs. Texts, and therefore places, come
// before the values, and the enabling rules come last.
SettingsDialog::SettingsDialog(QWidget *parent, AccountActions actions)
    : QDialog(parent), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("frmConfiguracion"));
    // A title bar with system menu, minimize and close buttons, but no maximize button, since the
    // size is fixed.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    const QFontMetricsF metrics(font());
    // Never below 1.0: a font smaller than the design font keeps the design size instead of
    // shrinking the layout.
    m_sx = std::max(1.0, metrics.averageCharWidth() / kDesignCharWidth);
    m_sy = std::max(1.0, metrics.height() / kDesignLineHeight);
    setFixedSize(scaled(0, 0, 488, 357 + kDkimRoom).size());

    Pestanyas = make<QTabWidget>(this, "Pestanyas");
    place(Pestanyas, 8, 2, 473, 325 + kDkimRoom);
    buildGeneralTab();
    buildAdvancedTab();
    buildHeadersTab();
    buildDeliveryTab();

    btnAceptar = make<QPushButton>(this, "btnAceptar");
    btnCancelar = make<QPushButton>(this, "btnCancelar");
    // No button is default or auto-default, so Enter in a field does not trigger Aceptar or a
    // test.
    for (QPushButton *b : {btnAceptar, btnCancelar, btnFuentes, btnProbar, btnAccountAdd, btnAccountEdit,
                           btnAccountRemove, btnAccountSignIn, btnAccountTest}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    connect(btnAceptar, &QPushButton::clicked, this, &SettingsDialog::btnAceptarClick);
    connect(btnCancelar, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnFuentes, &QPushButton::clicked, this, &SettingsDialog::btnFuentesClick);
    connect(btnProbar, &QPushButton::clicked, this, &SettingsDialog::btnProbarClick);

    ApplyDialogTexts();
    fillFromOptions();
    applyEnablingRules();
    Pestanyas->setCurrentIndex(0);
}

// Each coordinate is scaled and rounded on its own. With factor 1.5, left 8 becomes 12 and width
// 473 becomes 710, since lround rounds the .5 away from zero.
QRect SettingsDialog::scaled(int left, int top, int width, int height) const
{
    return QRect(std::lround(left * m_sx), std::lround(top * m_sy), std::lround(width * m_sx),
                 std::lround(height * m_sy));
}

void SettingsDialog::place(QWidget *w, int left, int top, int width, int height)
{
    w->setGeometry(scaled(left, top, width, height));
}

// A check box or radio button never cuts its own text: it grows when the text needs it.
void SettingsDialog::placeFitting(QWidget *w, int left, int top, int width, int height)
{
    // Grows the box to its size hint in either direction, but never shrinks it below the scaled
    // design size.
    QRect r = scaled(left, top, width, height);
    r.setWidth(std::max(r.width(), w->sizeHint().width()));
    r.setHeight(std::max(r.height(), w->sizeHint().height()));
    w->setGeometry(r);
}

void SettingsDialog::placeLabel(QLabel *label, int left, int top)
{
    // The label sizes itself to its text, and only its position comes from the design. Its text
    // must therefore be set before this call.
    label->adjustSize();
    label->move(scaled(left, top, 0, 0).topLeft());
}

// Every label sits 3 design pixels below its box's top. Precondition: tops has one entry per row.
void SettingsDialog::placeColumn(const QList<std::pair<QLabel *, QWidget *>> &rows, int labelLeft,
                                 const QList<int> &tops, int boxLeft, int width, int right)
{
    // The box column starts at the scaled boxLeft or 8 pixels past the widest label, whichever is
    // further right. At factor 1, a label at 16 that is 110 wide pushes the column from 112 to
    // 134.
    int column = scaled(boxLeft, 0, 0, 0).left();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        placeLabel(rows[i].first, labelLeft, tops[i] + 3);
        column = std::max(column, rows[i].first->x() + rows[i].first->width() + 8);
    }
    // Box width is the design width, cut so the box ends at the right limit. Continuing the
    // example, min(185, 332 - 134) keeps 185.
    const int w = std::min(scaled(0, 0, width, 0).width(), scaled(right, 0, 0, 0).left() - column);
    for (qsizetype i = 0; i < rows.size(); ++i)
        rows[i].second->setGeometry(column, scaled(0, tops[i], 0, 0).top(), w, scaled(0, 0, 0, 21).height());
}

void SettingsDialog::buildGeneralTab()
{
    // Builds widgets only. Texts and places come from ApplyDialogTexts, and values come from
    // fillFromOptions.
    ts1 = make<QWidget>(Pestanyas, "ts1");
    Pestanyas->addTab(ts1, QString());
    chkStartWindows = make<QCheckBox>(ts1, "chkStartWindows");
    chkCerrar = make<QCheckBox>(ts1, "chkCerrar");
    txtTiempoCerrar = makeEdit(ts1, "txtTiempoCerrar", 4);
    lblCerrar = make<QLabel>(ts1, "lblCerrar");
    chkCancelClose = make<QCheckBox>(ts1, "chkCancelClose");
    txtTextoVentana = makeEdit(ts1, "txtTextoVentana", 200);
    chkUseLog = make<QCheckBox>(ts1, "chkUseLog");
    lblMaxLog = make<QLabel>(ts1, "lblMaxLog");
    txtMaxLinLog = makeEdit(ts1, "txtMaxLinLog", 4);
    lblMaxThreads = make<QLabel>(ts1, "lblMaxThreads");
    txtMaxHilos = makeEdit(ts1, "txtMaxHilos", 1);
    lblMaxReintentos = make<QLabel>(ts1, "lblMaxReintentos");
    txtMaxReintentos = makeEdit(ts1, "txtMaxReintentos", 1);
    btnFuentes = make<QPushButton>(ts1, "btnFuentes");
    gbTray = make<QGroupBox>(ts1, "gbTray");
    chkIniciarTray = make<QCheckBox>(gbTray, "chkIniciarTray");
    chkMinimizarTray = make<QCheckBox>(gbTray, "chkMinimizarTray");
    chkCerrarTray = make<QCheckBox>(gbTray, "chkCerrarTray");
    // clicked fires only on user clicks, not on setChecked. This is why applyEnablingRules replays
    // these handlers after the dialog is filled.
    connect(chkCerrar, &QCheckBox::clicked, this, &SettingsDialog::chkCerrarClick);
    connect(chkCancelClose, &QCheckBox::clicked, this, &SettingsDialog::chkCancelCloseClick);
    connect(chkUseLog, &QCheckBox::clicked, this, [this] { FollowCheckBox(chkUseLog, lblMaxLog, txtMaxLinLog); });
}

void SettingsDialog::buildAdvancedTab()
{
    ts2 = make<QWidget>(Pestanyas, "ts2");
    Pestanyas->addTab(ts2, QString());
    chkAllowOthers = make<QCheckBox>(ts2, "chkAllowOthers");
    txtIpMask = makeListBox(ts2, "txtIpMask");
    lblPort = make<QLabel>(ts2, "lblPort");
    txtPuerto = makeEdit(ts2, "txtPuerto", 5);
    lblDNSTimeout = make<QLabel>(ts2, "lblDNSTimeout");
    txtDNSTimeout = makeEdit(ts2, "txtDNSTimeout", 5);
    gbServidoresDNS = make<QGroupBox>(ts2, "gbServidoresDNS");
    rbDNSAutodetectar = make<QRadioButton>(gbServidoresDNS, "rbDNSAutodetectar");
    rbDNSEstablecer = make<QRadioButton>(gbServidoresDNS, "rbDNSEstablecer");
    txtServidoresDNS = makeListBox(gbServidoresDNS, "txtServidoresDNS");
    chkDNSSECTrusted = make<QCheckBox>(gbServidoresDNS, "chkDNSSECTrusted");
    lblTimeout = make<QLabel>(ts2, "lblTimeout");
    txtTimeout = makeEdit(ts2, "txtTimeout", 5);
    chkLocalUsers = make<QCheckBox>(ts2, "chkLocalUsers");
    chkNoReturnMessages = make<QCheckBox>(ts2, "chkNoReturnMessages");
    gbDkim = new DkimGroup(ts2);
    connect(chkAllowOthers, &QCheckBox::clicked, this,
            [this] { SetFieldEnabled(txtIpMask, chkAllowOthers->isChecked()); });
    // Both radio buttons run the same rule. The server list is editable only while autodetection
    // is off.
    for (QRadioButton *rb : {rbDNSAutodetectar, rbDNSEstablecer})
        connect(rb, &QRadioButton::clicked, this,
                [this] { SetFieldEnabled(txtServidoresDNS, !rbDNSAutodetectar->isChecked()); });
}

void SettingsDialog::buildHeadersTab()
{
    ts3 = make<QWidget>(Pestanyas, "ts3");
    Pestanyas->addTab(ts3, QString());
    gbHeaders = make<QGroupBox>(ts3, "gbHeaders");
    chkXMailer = make<QCheckBox>(gbHeaders, "chkXMailer");
    chkRemoveHeaders = make<QCheckBox>(gbHeaders, "chkRemoveHeaders");
    txtRemoveHeaders = makeListBox(gbHeaders, "txtRemoveHeaders");
    chkAddHeaders = make<QCheckBox>(gbHeaders, "chkAddHeaders");
    txtAddHeaders = makeListBox(gbHeaders, "txtAddHeaders");
    connect(chkRemoveHeaders, &QCheckBox::clicked, this,
            [this] { SetFieldEnabled(txtRemoveHeaders, chkRemoveHeaders->isChecked()); });
    connect(chkAddHeaders, &QCheckBox::clicked, this,
            [this] { SetFieldEnabled(txtAddHeaders, chkAddHeaders->isChecked()); });
}

void SettingsDialog::buildDeliveryTab()
{
    ts4 = make<QWidget>(Pestanyas, "ts4");
    Pestanyas->addTab(ts4, QString());
    gbSmartHost = make<QGroupBox>(ts4, "gbSmartHost");
    lblSmartHost = make<QLabel>(gbSmartHost, "lblSmartHost");
    txtSmartHost = makeEdit(gbSmartHost, "txtSmartHost", 255);
    lblSmartHostPort = make<QLabel>(gbSmartHost, "lblSmartHostPort");
    txtSmartHostPort = makeEdit(gbSmartHost, "txtSmartHostPort", 5);
    lblSmartHostSecurity = make<QLabel>(gbSmartHost, "lblSmartHostSecurity");
    cbSmartHostSecurity = make<QComboBox>(gbSmartHost, "cbSmartHostSecurity");
    lblSmartHostUser = make<QLabel>(gbSmartHost, "lblSmartHostUser");
    txtSmartHostUser = makeEdit(gbSmartHost, "txtSmartHostUser", 255);
    lblSmartHostPassword = make<QLabel>(gbSmartHost, "lblSmartHostPassword");
    txtSmartHostPassword = makeEdit(gbSmartHost, "txtSmartHostPassword", 255);
    txtSmartHostPassword->setEchoMode(QLineEdit::Password);
    lblSmartHostPasswordFile = make<QLabel>(gbSmartHost, "lblSmartHostPasswordFile");
    txtSmartHostPasswordFile = makeEdit(gbSmartHost, "txtSmartHostPasswordFile", 4096);
    btnProbar = make<QPushButton>(gbSmartHost, "btnProbar");
    lblTLSMode = make<QLabel>(ts4, "lblTLSMode");
    cbTLSMode = make<QComboBox>(ts4, "cbTLSMode");
    lblHeloName = make<QLabel>(ts4, "lblHeloName");
    txtHeloName = makeEdit(ts4, "txtHeloName", 255);
    chkRetryLater = make<QCheckBox>(ts4, "chkRetryLater");
    txtRetryDays = makeEdit(ts4, "txtRetryDays", 2);
    lblRetryDays = make<QLabel>(ts4, "lblRetryDays");
    // Three empty items, matching kSecurityValues. Their captions are set in ApplyDialogTexts.
    for (int i = 0; i < 3; ++i)
        cbSmartHostSecurity->addItem(QString());
    for (int i = 0; i < kTLSModeValues.size(); ++i)
        cbTLSMode->addItem(QString());
    // textChanged also fires on setText, so filling the server box already updates the enabling of
    // the fields that depend on it.
    connect(txtSmartHost, &QLineEdit::textChanged, this, &SettingsDialog::smartHostEnabling);
    // activated fires only on a user choice. selectValue's setCurrentIndex during filling
    // therefore never rewrites the port.
    connect(cbSmartHostSecurity, &QComboBox::activated, this, &SettingsDialog::cbSmartHostSecurityChange);
    connect(chkRetryLater, &QCheckBox::clicked, this,
            [this] { FollowCheckBox(chkRetryLater, lblRetryDays, txtRetryDays); });

    gbAccounts = make<QGroupBox>(ts4, "gbAccounts");
    lstAccounts = make<QTreeWidget>(gbAccounts, "lstAccounts");
    // Four columns: name, senders, server and login state, in the order fillAccounts writes them.
    lstAccounts->setColumnCount(4);
    lstAccounts->setRootIsDecorated(false);
    lstAccounts->setUniformRowHeights(true);
    lstAccounts->setAllColumnsShowFocus(true);
    lstAccounts->header()->setStretchLastSection(true);
    lstAccounts->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // long values are cut with "..."
    btnAccountAdd = make<QPushButton>(gbAccounts, "btnAccountAdd");
    btnAccountEdit = make<QPushButton>(gbAccounts, "btnAccountEdit");
    btnAccountRemove = make<QPushButton>(gbAccounts, "btnAccountRemove");
    btnAccountSignIn = make<QPushButton>(gbAccounts, "btnAccountSignIn");
    btnAccountTest = make<QPushButton>(gbAccounts, "btnAccountTest");
    connect(lstAccounts, &QTreeWidget::itemSelectionChanged, this, &SettingsDialog::accountEnabling);
    connect(lstAccounts, &QTreeWidget::itemDoubleClicked, this, &SettingsDialog::btnAccountEditClick);
    connect(btnAccountAdd, &QPushButton::clicked, this, &SettingsDialog::btnAccountAddClick);
    connect(btnAccountEdit, &QPushButton::clicked, this, &SettingsDialog::btnAccountEditClick);
    connect(btnAccountRemove, &QPushButton::clicked, this, &SettingsDialog::btnAccountRemoveClick);
    connect(btnAccountSignIn, &QPushButton::clicked, this, &SettingsDialog::btnAccountSignInClick);
    connect(btnAccountTest, &QPushButton::clicked, this, &SettingsDialog::btnAccountTestClick);
}

void SettingsDialog::placeDeliveryTab()
{
    // Places in the group box; the boxes share a column right of their longest label.
    place(gbSmartHost, 8, 8, 449, 160);
    // Coordinates are inside the group box. The right limit of 332 keeps the boxes clear of the
    // test button at 342.
    placeColumn({{lblSmartHost, txtSmartHost},
                 {lblSmartHostSecurity, cbSmartHostSecurity},
                 {lblSmartHostUser, txtSmartHostUser},
                 {lblSmartHostPassword, txtSmartHostPassword},
                 {lblSmartHostPasswordFile, txtSmartHostPasswordFile}},
                16, {22, 47, 72, 97, 122}, 112, 185, 332);
    place(btnProbar, 342, 120, 99, 25);
    // The port follows the server box; a longer label narrows the server box instead.
    placeLabel(lblSmartHostPort, 0, 25);
    place(txtSmartHostPort, 0, 22, 41, 21);
    const int portRight = scaled(441, 0, 0, 0).left();
    // At factor 1 with a 30-pixel label and the server box at 134: 441 - 41 - 10 - 30 - 10 - 134 =
    // 216, so the 185-wide server box keeps its width. Only a much longer label narrows it.
    const int room = portRight - txtSmartHostPort->width() - 10 - lblSmartHostPort->width() - 10 - txtSmartHost->x();
    txtSmartHost->resize(std::min(txtSmartHost->width(), room), txtSmartHost->height());
    PlaceBeside(txtSmartHost, lblSmartHostPort, 10);
    PlaceBeside(lblSmartHostPort, txtSmartHostPort, 10);

    placeColumn({{lblTLSMode, cbTLSMode}, {lblHeloName, txtHeloName}}, 8, {182, 208}, 200, 200, 457);
    // The check box grows to its caption through placeFitting, and the days box and its label then
    // follow it.
    placeFitting(chkRetryLater, 8, 243, 17, 17);
    place(txtRetryDays, 0, 240, 33, 21);
    PlaceBeside(chkRetryLater, txtRetryDays, 6);
    placeLabel(lblRetryDays, 0, 243);
    PlaceBeside(txtRetryDays, lblRetryDays, 5);

    // The accounts by sender under the rest: the list, its buttons on the right.
    place(gbAccounts, 8, 266, 449, 160);
    place(lstAccounts, 8, 18, 330, 134);
    int top = 18;
    // Five buttons stacked 26 design pixels apart, each 23 high.
    for (QPushButton *b : {btnAccountAdd, btnAccountEdit, btnAccountRemove, btnAccountSignIn, btnAccountTest}) {
        place(b, 344, top, 97, 23);
        top += 26;
    }
    // The first three columns get fixed widths. The login state column takes the rest, since the
    // last section stretches.
    lstAccounts->setColumnWidth(0, scaled(0, 0, 62, 0).width());
    lstAccounts->setColumnWidth(1, scaled(0, 0, 96, 0).width());
    lstAccounts->setColumnWidth(2, scaled(0, 0, 76, 0).width());
}

// Sets every caption and then places the widgets, because placeLabel and placeFitting size widgets
// by their text. It must run again after any change of language.
void SettingsDialog::ApplyDialogTexts()
{
    using namespace texts;
    setWindowTitle(QStringLiteral("quickPost Server: ") + Text(Configuration012));
    Pestanyas->setTabText(0, padded(Text(Configuration016)));
    Pestanyas->setTabText(1, padded(Text(Configuration017)));
    Pestanyas->setTabText(2, padded(Text(Configuration200)));
    Pestanyas->setTabText(3, padded(Text(Configuration029)));
    btnAceptar->setText(QStringLiteral("  ") + Text(Buttons001));
    btnCancelar->setText(QStringLiteral("  ") + Text(Buttons002));
    // The left edge and width of the two buttons come from integers in the language file, so each
    // language can fit its own captions.
    place(btnAceptar, Integer(ConfigurationPOk1), 331 + kDkimRoom, Integer(ConfigurationPOk2), 25);
    place(btnCancelar, Integer(ConfigurationPCancel1), 331 + kDkimRoom, Integer(ConfigurationPCancel2), 25);

    chkStartWindows->setText(Text(Configuration015));
    chkCerrar->setText(Text(Configuration002));
    lblCerrar->setText(Text(Configuration003));
    chkCancelClose->setText(Text(Configuration025));
    chkUseLog->setText(Text(Configuration004));
    lblMaxLog->setText(Text(Configuration005));
    lblMaxThreads->setText(Text(Configuration007));
    lblMaxReintentos->setText(Text(Configuration013));
    btnFuentes->setText(Text(Configuration014));
    gbTray->setTitle(padded(Text(Configuration008)));
    chkIniciarTray->setText(Text(Configuration009));
    chkMinimizarTray->setText(Text(Configuration010));
    chkCerrarTray->setText(Text(Configuration011));
    placeFitting(chkStartWindows, 8, 7, 457, 17);
    placeFitting(chkCerrar, 8, 40, 169, 17);
    place(txtTiempoCerrar, Integer(ConfigurationP002), 37, 49, 21);
    placeLabel(lblCerrar, 0, 41);
    PlaceBeside(txtTiempoCerrar, lblCerrar, 5);
    placeFitting(chkCancelClose, 24, 63, 265, 17);
    place(txtTextoVentana, 296, 61, 161, 21);
    placeFitting(chkUseLog, 8, 96, 129, 17);
    placeLabel(lblMaxLog, Integer(ConfigurationP005), 98);
    place(txtMaxLinLog, 0, 93, 49, 21);
    PlaceBeside(lblMaxLog, txtMaxLinLog, 10);
    placeLabel(lblMaxThreads, 8, 138);
    place(txtMaxHilos, 0, 135, 33, 21);
    PlaceBeside(lblMaxThreads, txtMaxHilos, 10);
    placeLabel(lblMaxReintentos, 8, 162);
    place(txtMaxReintentos, 0, 159, 33, 21);
    PlaceBeside(lblMaxReintentos, txtMaxReintentos, 10);
    place(btnFuentes, 358, 167, 99, 25);
    place(gbTray, 8, 196, 449, 97);
    placeFitting(chkIniciarTray, 16, 24, 425, 17);
    placeFitting(chkMinimizarTray, 16, 48, 425, 17);
    placeFitting(chkCerrarTray, 16, 72, 425, 17);

    chkAllowOthers->setText(Text(Configuration001));
    txtIpMask->setToolTip(u' ' + Text(Configuration024));
    lblPort->setText(Text(Configuration006));
    lblDNSTimeout->setText(Text(Configuration026));
    gbServidoresDNS->setTitle(padded(Text(Configuration117)));
    rbDNSAutodetectar->setText(Text(Configuration118));
    rbDNSEstablecer->setText(Text(Configuration119));
    chkDNSSECTrusted->setText(Text(Configuration401));
    chkDNSSECTrusted->setToolTip(u' ' + Text(Configuration402) + u' ');
    lblTimeout->setText(Text(Configuration027));
    chkNoReturnMessages->setText(Text(Configuration121));
    chkLocalUsers->setText(Text(Configuration070));
    chkLocalUsers->setToolTip(u' ' + Text(Configuration071) + u' ');
    placeFitting(chkAllowOthers, 8, 8, 457, 17);
    place(txtIpMask, 256, 24, 193, 49);
    placeLabel(lblPort, 8, 38);
    place(txtPuerto, 0, 35, 41, 21);
    PlaceBeside(lblPort, txtPuerto, 10);
    placeLabel(lblDNSTimeout, 8, 64);
    place(txtDNSTimeout, 168, 59, 41, 21);
    place(gbServidoresDNS, 32, 88, 417, 113);
    placeFitting(rbDNSAutodetectar, 16, 23, 121, 17);
    placeFitting(rbDNSEstablecer, 144, 23, 249, 17);
    // A longer first caption pushes the second button right instead of under it.
    if (rbDNSEstablecer->x() < rbDNSAutodetectar->x() + rbDNSAutodetectar->width() + 8)
        PlaceBeside(rbDNSAutodetectar, rbDNSEstablecer, 8);
    place(txtServidoresDNS, 216, 40, 185, 65);
    placeFitting(chkDNSSECTrusted, 16, 56, 193, 17);
    placeLabel(lblTimeout, 8, 216);
    place(txtTimeout, 168, 211, 41, 21);
    // The two time-out boxes have fixed places; a longer label pushes them right instead of under it.
    for (auto [label, box] : {std::pair{lblDNSTimeout, txtDNSTimeout}, std::pair{lblTimeout, txtTimeout}})
        if (box->x() < label->x() + label->width() + 4)
            PlaceBeside(label, box, 4);
    placeFitting(chkLocalUsers, 8, 242, 449, 17);
    placeFitting(chkNoReturnMessages, 8, 268, 449, 17);
    // The DKIM group takes its texts before it is placed under the advanced tab's boxes.
    gbDkim->applyTexts();
    place(gbDkim, 8, 292, 449, kDkimRoom + 4);

    gbHeaders->setTitle(padded(Text(Configuration018)));
    chkXMailer->setText(Text(Configuration019));
    chkRemoveHeaders->setText(Text(Configuration020));
    txtRemoveHeaders->setToolTip(QStringLiteral("  ") + Text(Configuration021) + u' ');
    chkAddHeaders->setText(Text(Configuration022));
    txtAddHeaders->setToolTip(QStringLiteral("  ") + Text(Configuration023) + u' ');
    place(gbHeaders, 8, 8, 449, 281);
    placeFitting(chkXMailer, 16, 22, 425, 17);
    placeFitting(chkRemoveHeaders, 16, 45, 209, 17);
    place(txtRemoveHeaders, 32, 62, 193, 203);
    placeFitting(chkAddHeaders, 232, 45, 215, 17);
    place(txtAddHeaders, 248, 62, 193, 203);

    gbSmartHost->setTitle(padded(Text(Configuration030)));
    lblSmartHost->setText(Text(Configuration031));
    txtSmartHost->setToolTip(u' ' + Text(Configuration048) + u' ');
    lblSmartHostPort->setText(Text(Configuration032));
    lblSmartHostSecurity->setText(Text(Configuration033));
    cbSmartHostSecurity->setItemText(0, Text(Configuration034));
    cbSmartHostSecurity->setItemText(1, Text(Configuration035));
    cbSmartHostSecurity->setItemText(2, Text(Configuration036));
    lblSmartHostUser->setText(Text(Configuration037));
    lblSmartHostPassword->setText(Text(Configuration038));
    txtSmartHostPassword->setToolTip(u' ' + Text(Configuration049) + u' ');
    txtSmartHostPassword->setPlaceholderText(Text(Configuration050));
    lblSmartHostPasswordFile->setText(Text(Configuration039));
    txtSmartHostPasswordFile->setToolTip(u' ' + Text(Configuration051) + u' ');
    btnProbar->setText(Text(Configuration040));
    lblTLSMode->setText(Text(Configuration041));
    cbTLSMode->setItemText(0, Text(Configuration042));
    cbTLSMode->setItemText(1, Text(Configuration043));
    cbTLSMode->setItemText(2, Text(Configuration044));
    cbTLSMode->setItemText(3, Text(Configuration400));
    lblHeloName->setText(Text(Configuration045));
    txtHeloName->setToolTip(u' ' + Text(Configuration052) + u' ');
    chkRetryLater->setText(Text(Configuration046));
    lblRetryDays->setText(Text(Configuration047));
    gbAccounts->setTitle(padded(Text(Configuration420)));
    lstAccounts->setHeaderLabels({Text(Configuration426), Text(Configuration427), Text(Configuration031),
                                  Text(Configuration428)});
    btnAccountAdd->setText(Text(Configuration421));
    btnAccountEdit->setText(Text(Configuration422));
    btnAccountRemove->setText(Text(Configuration423));
    btnAccountSignIn->setText(Text(Configuration424));
    btnAccountTest->setText(Text(Configuration425));
    // Placed last, after all of its captions are known.
    placeDeliveryTab();
}

void SettingsDialog::fillFromOptions()
{
    // One snapshot is read for every field, so all values come from the same state of the options.
    const OptionsSnapshot o = CurrentOptions();
    const auto number = [](QLineEdit *box, int value) { box->setText(QString::number(value)); };
    chkStartWindows->setChecked(o->StartWithWindows);
    chkCerrar->setChecked(o->CloseWhenIdle);
    number(txtTiempoCerrar, o->SecondsForIdle);
    chkCancelClose->setChecked(o->CancelClose);
    txtTextoVentana->setText(o->CancelCloseText);
    chkUseLog->setChecked(o->UseLog);
    number(txtMaxLinLog, o->MaxLinesLog);
    number(txtMaxHilos, o->MaxThreads);
    number(txtMaxReintentos, o->MaxRetrys);
    chkIniciarTray->setChecked(o->StartInTray);
    chkMinimizarTray->setChecked(o->MinimizeToTray);
    chkCerrarTray->setChecked(o->CloseToTray);
    chkAllowOthers->setChecked(o->AllowOthers);
    setBoxLines(txtIpMask, o->OthersIPMask);
    number(txtPuerto, o->Port);
    number(txtDNSTimeout, o->DNSTimeout);
    number(txtTimeout, o->Timeout);
    // DNSDetection true means the fixed server list, and false means autodetection, the same
    // mapping that Aceptar writes back.
    rbDNSAutodetectar->setChecked(!o->DNSDetection);
    rbDNSEstablecer->setChecked(o->DNSDetection);
    setBoxLines(txtServidoresDNS, o->DNSServers);
    chkDNSSECTrusted->setChecked(o->DNSSECTrusted);
    chkNoReturnMessages->setChecked(o->NoReturnMessages);
    // Only "all" checks the box. Any other stored value shows unchecked and is saved back as
    // "own".
    chkLocalUsers->setChecked(o->LocalUsers == QLatin1String("all"));
    chkXMailer->setChecked(o->RemoveXMailer);
    chkRemoveHeaders->setChecked(o->RemoveHeaders);
    setBoxLines(txtRemoveHeaders, o->Headers2Delete);
    chkAddHeaders->setChecked(o->AddHeaders);
    setBoxLines(txtAddHeaders, o->Headers2Add);
    txtSmartHost->setText(o->SmartHost);
    number(txtSmartHostPort, o->SmartHostPort);
    selectValue(cbSmartHostSecurity, kSecurityValues, o->SmartHostSecurity);
    txtSmartHostUser->setText(o->SmartHostUser);
    txtSmartHostPasswordFile->setText(o->SmartHostPasswordFile);
    selectValue(cbTLSMode, kTLSModeValues, o->TLSMode);
    txtHeloName->setText(o->HeloName);
    chkRetryLater->setChecked(o->RetryLater);
    number(txtRetryDays, o->RetryDays);
    m_accounts = o->Accounts;
    // One empty slot per account, kept parallel to m_accounts. An empty slot means no password was
    // typed for that account.
    m_accountPasswords = QList<std::optional<QString>>(m_accounts.size());
    fillAccounts();
    gbDkim->fill(*o);
    m_font = FontFromOptions(*o);
    m_color = ColorFromOptions(o->FontColor);
}

void SettingsDialog::chkCerrarClick()
{
    // The cancel-close option only applies when idle closing is on. Its text box then follows both
    // check boxes through chkCancelCloseClick.
    chkCancelClose->setEnabled(chkCerrar->isChecked());
    SetFieldEnabled(txtTiempoCerrar, chkCerrar->isChecked());
    chkCancelCloseClick();
}

void SettingsDialog::chkCancelCloseClick()
{
    SetFieldEnabled(txtTextoVentana, chkCancelClose->isEnabled() && chkCancelClose->isChecked());
}

// Without a smarthost its fields are grey and TLSMode applies; with one, the reverse.
void SettingsDialog::smartHostEnabling()
{
    // A server box holding only spaces counts as no smarthost.
    const bool smartHost = !txtSmartHost->text().trimmed().isEmpty();
    for (QLineEdit *box : {txtSmartHostPort, txtSmartHostUser, txtSmartHostPassword, txtSmartHostPasswordFile})
        SetFieldEnabled(box, smartHost);
    for (QWidget *w : std::initializer_list<QWidget *>{lblSmartHostPort, lblSmartHostSecurity, cbSmartHostSecurity,
                                                       lblSmartHostUser, lblSmartHostPassword, lblSmartHostPasswordFile})
        w->setEnabled(smartHost);
    // A running test keeps the test button greyed even when a smarthost is set.
    btnProbar->setEnabled(smartHost && !m_testRunning);
    accountEnabling();
    lblTLSMode->setEnabled(!smartHost);
    cbTLSMode->setEnabled(!smartHost);
}

// The usual port of the chosen security, when the port is the other one's.
void SettingsDialog::cbSmartHostSecurityChange(int index)
{
    // An index outside the list gives an empty security value to SuggestedPort.
    txtSmartHostPort->setText(SuggestedPort(txtSmartHostPort->text(), kSecurityValues.value(index)));
}

// Replays every enabling handler once, because the programmatic setChecked calls in
// fillFromOptions fire no clicked signals.
void SettingsDialog::applyEnablingRules()
{
    chkCerrarClick();
    FollowCheckBox(chkUseLog, lblMaxLog, txtMaxLinLog);
    SetFieldEnabled(txtIpMask, chkAllowOthers->isChecked());
    SetFieldEnabled(txtRemoveHeaders, chkRemoveHeaders->isChecked());
    SetFieldEnabled(txtAddHeaders, chkAddHeaders->isChecked());
    SetFieldEnabled(txtServidoresDNS, !rbDNSAutodetectar->isChecked());
    smartHostEnabling();
    FollowCheckBox(chkRetryLater, lblRetryDays, txtRetryDays);
    accountEnabling();
}

void SettingsDialog::setChosenFont(const QFont &font, const QColor &color)
{
    m_font = font;
    m_color = color;
}

void SettingsDialog::btnFuentesClick()
{
    // The platform's font chooser with a colour choice added below it.
    QFontDialog chooser(m_font, this);
    // The non-native dialog is the one whose layout can be reached, which is how the colour button
    // gets added below.
    chooser.setOption(QFontDialog::DontUseNativeDialog);
    chooser.setOption(QFontDialog::ScalableFonts);
    // The colour lives in a local until the chooser is accepted, so Cancel discards a picked
    // colour along with the font.
    QColor color = m_color;
    auto *colorButton = new QPushButton(Text(texts::Configuration028), &chooser);
    colorButton->setAutoDefault(false);
    connect(colorButton, &QPushButton::clicked, &chooser, [&] {
        // An invalid colour means the colour chooser was cancelled, and the previous choice is
        // kept.
        const QColor picked = QColorDialog::getColor(color, &chooser);
        if (picked.isValid())
            color = picked;
    });
    if (auto *grid = qobject_cast<QGridLayout *>(chooser.layout()))
        grid->addWidget(colorButton, grid->rowCount(), 0, 1, 1, Qt::AlignLeft);
    if (chooser.exec() != QDialog::Accepted)
        return;
    QFont chosen = chooser.selectedFont();
    // Sizes are bounded to 4 to 72 points. A font sized in pixels reports a point size of -1 and
    // is therefore clamped to 4.
    chosen.setPointSize(std::clamp(chosen.pointSize(), 4, 72));
    setChosenFont(chosen, color);
}

void SettingsDialog::showTabOf(QWidget *control)
{
    // Selects the tab whose page contains the control. Controls inside group boxes are found too,
    // since isAncestorOf looks through every level.
    for (int i = 0; i < Pestanyas->count(); ++i)
        if (Pestanyas->widget(i)->isAncestorOf(control))
            Pestanyas->setCurrentIndex(i);
}

bool SettingsDialog::ValidateNumberField(QLineEdit *box, int lowest, int highest, const TextEntry &wrong,
                                         const TextEntry &range)
{
    const QString text = box->text();
    const TextEntry *failure = nullptr;
    // Empty text or any non-digit gives the "wrong" text; otherwise the range is checked. For 1 to
    // 9, "0" gives the range text and "1a" gives the wrong text.
    if (text.isEmpty() || hasNonDigit(text))
        failure = &wrong;
    else if (const qlonglong n = text.toLongLong(); n < lowest || n > highest)
        failure = &range;
    if (!failure)
        return true;
    failCheck(Text(*failure), box);
    return false;
}

void SettingsDialog::failCheck(const QString &text, QWidget *control, Desktop::Icon icon)
{
    // messageBoxNow blocks until the box is closed. Only then does the control's tab come forward,
    // and the control gets focus only if it is enabled.
    TheDesktop().messageBoxNow(Text(texts::Dialogs001), text, icon);
    showTabOf(control);
    if (control->isEnabled())
        control->setFocus();
}

// Checks of the delivery tab, after those of the other tabs and in the same manner.
bool SettingsDialog::validateDeliveryTab()
{
    using namespace texts;
    // The smarthost is optional, but a name that is given must be a valid server name.
    if (const QString host = txtSmartHost->text().trimmed(); !host.isEmpty() && !IsServerName(host)) {
        failCheck(Text(Configuration053), txtSmartHost);
        return false;
    }
    // The port and retry days are checked even without a smarthost, because both are saved either
    // way.
    if (!ValidateNumberField(txtSmartHostPort, 1, 65535, Configuration106, Configuration107)
        || !ValidateNumberField(txtRetryDays, 1, 30, Configuration054, Configuration055))
        return false;
    // The port-to-security match only matters when a smarthost is set.
    if (!txtSmartHost->text().trimmed().isEmpty() && !checkPortSecurity())
        return false;
    if (const QString helo = txtHeloName->text().trimmed(); !helo.isEmpty() && !isHeloName(helo)) {
        failCheck(Text(Configuration056), txtHeloName);
        return false;
    }
    const bool typed = !txtSmartHostPassword->text().isEmpty();
    const QString passwordFile = txtSmartHostPasswordFile->text().trimmed();
    // A typed password and a password file exclude each other, and a typed password needs a user.
    if (typed && !passwordFile.isEmpty()) {
        failCheck(Text(Configuration057), txtSmartHostPassword);
        return false;
    }
    if (typed && txtSmartHostUser->text().trimmed().isEmpty()) {
        failCheck(Text(Configuration063), txtSmartHostUser);
        return false;
    }
    if (!passwordFile.isEmpty()) {
        // The rule delivery reads the file by: a regular file of this user, mode 0600.
        TAccount account;
        account.PasswordFile = passwordFile;
        QString password, error;
        if (!ReadAccountSecret(account, password, error)) {
            failCheck(error, txtSmartHostPasswordFile);
            return false;
        }
    }
    return true;
}

// A typed password goes to the keyring under the user and server shown; the
// settings file never holds it. An empty box leaves the stored one as it is.
bool SettingsDialog::storeTypedPassword()
{
    const QString password = txtSmartHostPassword->text();
    if (password.isEmpty())
        return true;
    // A copy of the options with the delivery tab's boxes applied, so DefaultAccount sees the
    // server and user as shown, not as stored. With no default account, an empty TAccount is used.
    TOpciones o = *CurrentOptions();
    copyDeliveryTab(o);
    QString error;
    // The keyring answers through an event loop of its own: the dialog takes no
    // input meanwhile, and Cancel waits (see reject()).
    setCursor(Qt::BusyCursor);
    // Disabled for the whole store, so no field or button can change or be pressed while the
    // keyring's own event loop runs.
    setEnabled(false);
    const bool stored = m_actions.storeSecret(DefaultAccount(o).value_or(TAccount{}), password, error);
    setEnabled(true);
    unsetCursor();
    if (stored)
        return true;
    failCheck(Format(texts::Configuration058, {error}), txtSmartHostPassword, Desktop::Icon::Error);
    return false;
}

// The passwords typed in the account editor go to each account's keyring
// entry or file, like the smarthost's; the first that cannot be stored stops "Aceptar".
bool SettingsDialog::storeAccountPasswords()
{
    // Slots without a typed password are skipped. On a failure, that account's row is selected
    // before the message, so the user sees which one failed.
    for (qsizetype i = 0; i < m_accounts.size(); ++i) {
        if (!m_accountPasswords.value(i))
            continue;
        QString error;
        setCursor(Qt::BusyCursor);
        setEnabled(false);
        const bool stored = m_actions.storeSecret(m_accounts[i], *m_accountPasswords[i], error);
        setEnabled(true);
        unsetCursor();
        if (!stored) {
            lstAccounts->setCurrentItem(lstAccounts->topLevelItem(int(i)));
            failCheck(Format(texts::Configuration058, {error}), lstAccounts, Desktop::Icon::Error);
            return false;
        }
        // A stored password is cleared, so a later Aceptar after some other failure does not store
        // it a second time.
        m_accountPasswords[i].reset();
    }
    return true;
}

void SettingsDialog::fillAccounts()
{
    // The current row is read before clear() drops it, then restored by index if that row still
    // exists.
    const int current = lstAccounts->currentIndex().row();
    lstAccounts->clear();
    for (const TAccount &a : m_accounts)
        new QTreeWidgetItem(lstAccounts, {a.Name, a.Senders.join(QStringLiteral(", ")), a.Server, loginState(a)});
    if (current >= 0 && current < lstAccounts->topLevelItemCount())
        lstAccounts->setCurrentItem(lstAccounts->topLevelItem(current));
    accountEnabling();
}

void SettingsDialog::accountEnabling()
{
    const int row = lstAccounts->currentIndex().row();
    // Both a current row inside m_accounts and a non-empty selection are needed, so a current row
    // that has been deselected disables the buttons.
    const bool selected = row >= 0 && row < m_accounts.size() && !lstAccounts->selectedItems().isEmpty();
    btnAccountEdit->setEnabled(selected);
    btnAccountRemove->setEnabled(selected);
    btnAccountTest->setEnabled(selected && !m_testRunning);
    btnAccountSignIn->setEnabled(selected && isOAuth(m_accounts[row]));
}

// The editor on the account of that row (a new one past the last row); false when cancelled.
bool SettingsDialog::editAccount(int row)
{
    // Any row at or past the end opens the editor on an empty account and appends it on OK.
    const bool fresh = row >= m_accounts.size();
    AccountDialog editor(fresh ? TAccount{} : m_accounts[row], this);
    if (editor.exec() != QDialog::Accepted)
        return false;
    if (fresh) {
        m_accounts.append(editor.account());
        m_accountPasswords.append(editor.typedPassword());
    } else {
        m_accounts[row] = editor.account();
        // An edit without a typed password keeps the one pending from an earlier edit instead of
        // clearing it.
        if (editor.typedPassword())
            m_accountPasswords[row] = editor.typedPassword();
    }
    fillAccounts();
    // After the rebuild, the new or edited row is selected.
    lstAccounts->setCurrentItem(lstAccounts->topLevelItem(fresh ? int(m_accounts.size()) - 1 : row));
    return true;
}

void SettingsDialog::btnAccountAddClick()
{
    // At the kMaxAccounts limit the editor never opens, and the limit is shown in the message.
    if (m_accounts.size() >= kMaxAccounts) {
        failCheck(Format(texts::Configuration450, {QString::number(kMaxAccounts)}), lstAccounts);
        return;
    }
    editAccount(int(m_accounts.size()));
}

void SettingsDialog::btnAccountEditClick()
{
    if (const int row = lstAccounts->currentIndex().row(); row >= 0 && row < m_accounts.size())
        editAccount(row);
}

void SettingsDialog::btnAccountRemoveClick()
{
    const int row = lstAccounts->currentIndex().row();
    if (row < 0 || row >= m_accounts.size())
        return;
    m_accounts.removeAt(row);
    // The pending password goes with its account, keeping the two lists index-aligned.
    m_accountPasswords.removeAt(row);
    fillAccounts();
}

// The consent in the browser gives a refresh token, kept at once as the
// account's secret: the sign-in is the user's explicit act, not a setting.
void SettingsDialog::btnAccountSignInClick()
{
    using namespace texts;
    const int row = lstAccounts->currentIndex().row();
    if (row < 0 || row >= m_accounts.size() || !isOAuth(m_accounts[row]))
        return;
    const TAccount account = m_accounts[row];
    QString error;
    // A cancelled or failed sign-in returns no token. The error goes into the message and nothing
    // is stored.
    const std::optional<QString> token = m_actions.signIn(this, account, error);
    if (!token) {
        TheDesktop().messageBoxNow(Text(Dialogs001), Format(Configuration449, {error}), Desktop::Icon::Error);
        return;
    }
    if (!m_actions.storeSecret(account, *token, error)) {
        TheDesktop().messageBoxNow(Text(Dialogs001), Format(Configuration447, {error}), Desktop::Icon::Error);
        return;
    }
    // The rebuild refreshes the login state column after the token is stored.
    fillAccounts();
    TheDesktop().messageBoxNow(Text(Configuration433), Format(Configuration448, {AccountLabel(account)}),
                               Desktop::Icon::Information);
}

void SettingsDialog::btnAccountTestClick()
{
    const int row = lstAccounts->currentIndex().row();
    if (m_testRunning || row < 0 || row >= m_accounts.size())
        return;
    // The test uses the HELO name, so a bad one stops it before any connection.
    if (const QString helo = txtHeloName->text().trimmed(); !helo.isEmpty() && !isHeloName(helo)) {
        failCheck(Text(texts::Configuration056), txtHeloName);
        return;
    }
    TOpciones o = *CurrentOptions();
    copyDeliveryTab(o);
    // The test runs with the unsaved delivery tab values and any password typed for this account
    // since the dialog opened.
    startTest(o, m_accounts[row], m_accountPasswords.value(row));
}

bool SettingsDialog::checkPortSecurity()
{
    const QString mismatch = PortSecurityMismatch(
        txtSmartHostPort->text().toInt(), kSecurityValues.value(cbSmartHostSecurity->currentIndex(), kSecurityValues[0]));
    if (mismatch.isEmpty())
        return true;
    failCheck(mismatch, cbSmartHostSecurity);
    return false;
}

void SettingsDialog::copyDeliveryTab(TOpciones &o) const
{
    o.SmartHost = txtSmartHost->text().trimmed();
    // Passwords never go into the options. Text that is not a number gives 0, which the number
    // checks in Aceptar reject.
    o.SmartHostPort = txtSmartHostPort->text().toInt();
    o.SmartHostSecurity = kSecurityValues.value(cbSmartHostSecurity->currentIndex(), kSecurityValues[0]);
    o.SmartHostUser = txtSmartHostUser->text().trimmed();
    o.SmartHostPasswordFile = txtSmartHostPasswordFile->text().trimmed();
    o.TLSMode = kTLSModeValues.value(cbTLSMode->currentIndex(), kTLSModeValues[0]);
    o.HeloName = txtHeloName->text().trimmed();
    o.RetryLater = chkRetryLater->isChecked();
    o.RetryDays = txtRetryDays->text().toInt();
    o.Accounts = m_accounts;
}

void SettingsDialog::btnProbarClick()
{
    using namespace texts;
    if (m_testRunning)
        return;
    // Unlike Aceptar, the test needs a server, and only the checks that matter for this connection
    // run.
    if (!IsServerName(txtSmartHost->text().trimmed())) {
        failCheck(Text(Configuration053), txtSmartHost);
        return;
    }
    if (!ValidateNumberField(txtSmartHostPort, 1, 65535, Configuration106, Configuration107))
        return;
    if (!checkPortSecurity())
        return;
    if (const QString helo = txtHeloName->text().trimmed(); !helo.isEmpty() && !isHeloName(helo)) {
        failCheck(Text(Configuration056), txtHeloName);
        return;
    }
    TOpciones o = *CurrentOptions();
    copyDeliveryTab(o);
    std::optional<QString> typed;
    if (!txtSmartHostPassword->text().isEmpty())
        typed = txtSmartHostPassword->text();
    // The default account built from the boxes, tested with the typed password when there is one.
    startTest(o, DefaultAccount(o).value_or(TAccount{}), typed);
}

void SettingsDialog::startTest(const TOpciones &o, const TAccount &account, const std::optional<QString> &typed)
{
    // The connection, the TLS handshake and the login may each take up to the
    // delivery time-out: they run on a thread of their own while the dialog
    // stays responsive, with a busy pointer and the button greyed.
    m_testRunning = true;
    smartHostEnabling();
    setCursor(Qt::BusyCursor);
    QPointer<SettingsDialog> self(this);
    // Everything the thread needs is captured by value, including the test callable, so the thread
    // never reads the dialog's members.
    QThread *worker = QThread::create([self, test = m_actions.test, o, account, typed] {
        QString failure;
        const bool ok = test(o, account, typed, failure);
        // The result is queued to qApp's thread, the UI thread. There the QPointer is checked, so
        // a dialog closed meanwhile drops the result.
        QMetaObject::invokeMethod(
            qApp,
            [self, host = account.Server, user = account.User, ok, failure] {
                if (self)
                    self->smartHostTested(host, user, ok, failure);
            },
            Qt::QueuedConnection);
    });
    // The thread object deletes itself once its run ends.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // A program that ends meanwhile waits for the test (bounded by its time limits).
    connect(qApp, &QCoreApplication::aboutToQuit, worker, [worker] { worker->wait(); });
    worker->start();
}

void SettingsDialog::smartHostTested(const QString &host, const QString &user, bool ok, const QString &failure)
{
    using namespace texts;
    // The flag clears before the enabling rules run again, which re-enables both test buttons.
    m_testRunning = false;
    unsetCursor();
    smartHostEnabling();
    fillAccounts();  // deliveries meanwhile may have found a login refused, or working again
    // A failure names the host and the reason. A success names the host, and the user as well when
    // one is set.
    const QString text = !ok               ? Format(Configuration062, {host, failure})
                         : user.isEmpty() ? Format(Configuration060, {host})
                                          : Format(Configuration061, {host, user});
    TheDesktop().messageBoxNow(Text(Configuration059), text,
                               ok ? Desktop::Icon::Information : Desktop::Icon::Error);
}

bool SettingsDialog::validateLines(QPlainTextEdit *box, const std::function<bool(const QString &)> &good,
                                   const TextEntry &hint)
{
    // Empty lines are allowed and skipped. The first bad line stops the check, and the message
    // quotes it between the common text and the list's own hint.
    for (const QString &line : boxLines(box)) {
        if (line.isEmpty() || good(line))
            continue;
        TheDesktop().messageBoxNow(Text(texts::Dialogs001),
                                   Text(texts::Configuration114) + u'\r' + line + QStringLiteral("\r\r") + Text(hint),
                                   Desktop::Icon::Warning);
        return false;
    }
    return true;
}

void SettingsDialog::reject()
{
    // While Aceptar is running, Cancel, Esc and the close button do nothing, so the dialog cannot
    // close under a pending keyring store.
    if (!m_accepting)
        QDialog::reject();
}

void SettingsDialog::btnAceptarClick()
{
    using namespace texts;
    // The keyring may keep an event loop running below: a second press waits for the first.
    if (m_accepting)
        return;
    m_accepting = true;
    // The guard clears m_accepting on every return from this method, whether it ends early or
    // reaches accept.
    const struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } done{m_accepting};
    // Checks run in the numbered order, and the first failure stops them and shows its field.
    if (!ValidateNumberField(txtMaxHilos, 1, 99, Configuration100, Configuration101)                // 1
        || !ValidateNumberField(txtTiempoCerrar, 15, 9999, Configuration102, Configuration103)      // 2
        || !ValidateNumberField(txtMaxLinLog, 1, 9999, Configuration104, Configuration105)          // 3
        || !ValidateNumberField(txtPuerto, 1, 65535, Configuration106, Configuration107)            // 4
        || !ValidateNumberField(txtTimeout, 5, 30, Configuration112, Configuration113)              // 5
        || !ValidateNumberField(txtDNSTimeout, 5, 30, Configuration112, Configuration113)           // 6
        || !ValidateNumberField(txtMaxReintentos, 1, 9, Configuration110, Configuration111))        // 7
        return;
    // Each non-empty added header line needs a colon.
    if (!validateLines(txtAddHeaders, [](const QString &l) { return l.contains(u':'); }, Configuration116))  // 8
        return;
    const auto network = [](const QString &l) {
        const qsizetype slash = l.indexOf(u'/');
        return slash >= 0 && IsValidIP(l.left(slash)) && IsValidIP(l.mid(slash + 1));
    };
    if (!validateLines(txtIpMask, network, Configuration115))                                        // 9
        return;
    if (!validateLines(txtServidoresDNS, [](const QString &l) { return IsValidIP(l); }, Configuration120))  // 10
        return;
    // Fixed DNS servers with an empty list stop here with their own message.
    if (rbDNSEstablecer->isChecked() && boxText(txtServidoresDNS).isEmpty()) {                       // 11
        TheDesktop().messageBoxNow(Text(Dialogs001), Text(Dialogs006), Desktop::Icon::Information);
        Pestanyas->setCurrentWidget(ts2);
        txtServidoresDNS->setFocus();
        return;
    }
    // Every field is validated before any secret is stored, so a wrong field never leaves a
    // password half-saved. The smarthost's password is stored before the accounts' passwords.
    if (!validateDeliveryTab() || !storeTypedPassword() || !storeAccountPasswords())                 // 11a, 11b
        return;

    const OptionsSnapshot old = CurrentOptions();
    // These warnings compare the new values with the snapshot taken before the update. They only
    // inform, and the new values are saved anyway.
    if (chkAllowOthers->isChecked() != old->AllowOthers)                                             // 12
        TheDesktop().messageBoxNow(Text(Dialogs002), Text(Configuration108), Desktop::Icon::Warning);
    const int port = txtPuerto->text().toInt();
    if (port != old->Port)                                                                           // 13
        TheDesktop().messageBoxNow(Text(Dialogs002), Text(Configuration109), Desktop::Icon::Warning);
    // Given the old and the new value, so it can tell whether anything changed.
    SetRunAtStartup(old->StartWithWindows, chkStartWindows->isChecked());                            // 14

    const auto list = [](const QPlainTextEdit *box) { return SplitList(JoinList(boxLines(box))); };
    // All fields are written in one update, including the delivery tab and the DKIM group.
    UpdateOptions([&](TOpciones &o) {                                                                // 15
        o.CloseWhenIdle = chkCerrar->isChecked();
        o.SecondsForIdle = txtTiempoCerrar->text().toInt();
        o.CancelClose = chkCancelClose->isChecked();
        o.CancelCloseText = txtTextoVentana->text();
        o.UseLog = chkUseLog->isChecked();
        o.MaxLinesLog = txtMaxLinLog->text().toInt();
        o.StartWithWindows = chkStartWindows->isChecked();
        o.MaxThreads = txtMaxHilos->text().toInt();
        o.MaxRetrys = txtMaxReintentos->text().toInt();
        o.StartInTray = chkIniciarTray->isChecked();
        o.MinimizeToTray = chkMinimizarTray->isChecked();
        o.CloseToTray = chkCerrarTray->isChecked();
        o.DNSDetection = rbDNSEstablecer->isChecked();
        o.DNSServers = list(txtServidoresDNS);
        o.DNSSECTrusted = chkDNSSECTrusted->isChecked();
        o.FontName = m_font.family();
        // A font without a point size keeps the stored size.
        o.FontSize = m_font.pointSize() > 0 ? m_font.pointSize() : o.FontSize;
        o.FontColor = ColorToOptions(m_color);
        o.FontStyles = FontStylesOf(m_font);
        o.AllowOthers = chkAllowOthers->isChecked();
        o.OthersIPMask = list(txtIpMask);
        o.Port = port;
        o.DNSTimeout = txtDNSTimeout->text().toInt();
        o.Timeout = txtTimeout->text().toInt();
        o.RemoveXMailer = chkXMailer->isChecked();
        o.RemoveHeaders = chkRemoveHeaders->isChecked();
        o.Headers2Delete = list(txtRemoveHeaders);
        o.AddHeaders = chkAddHeaders->isChecked();
        o.Headers2Add = list(txtAddHeaders);
        o.NoReturnMessages = chkNoReturnMessages->isChecked();
        o.LocalUsers = QLatin1String(chkLocalUsers->isChecked() ? "all" : "own");
        copyDeliveryTab(o);
        gbDkim->copyTo(o);
    });
    QString error;
    // On a failed save the options are already updated in memory, and the dialog stays open
    // showing the error.
    if (!SaveOptions(&error)) {                                                                      // 16
        TheDesktop().messageBoxNow(Text(Dialogs001), error, Desktop::Icon::Error);
        return;
    }
    const OptionsSnapshot now = CurrentOptions();
    // The thread limit is applied only when the saved value differs from the active one.
    if (now->MaxThreads != now->ActiveMaxThreads)                                                    // 17
        ApplyMaxThreads();
    ChooseDNSServers(false);                                                                         // 18
    // Reached only after every check, store and save has succeeded.
    accept();                                                                                        // 19
}

} // namespace qp
