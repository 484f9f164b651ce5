// The settings dialog. Places are design pixels of a 488 x 357 dialog, scaled to
// the dialog's font so that the same language-file layout integers fit any font.
#include "ui/SettingsDialog.h"
#include "core/Desktop.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "dns/DnsServers.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "ui/FontOptions.h"
#include <QCheckBox>
#include <QColorDialog>
#include <QFontDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <algorithm>
#include <cmath>
#include <utility>

namespace qp {
namespace {

// The design's font: 13 pixels high, 5 pixels for an average character.
constexpr double kDesignCharWidth = 5.0;
constexpr double kDesignLineHeight = 13.0;

QString padded(const QString &text) { return QStringLiteral("  ") + text + QStringLiteral("  "); }

QString boxText(const QPlainTextEdit *box) { return box->toPlainText(); }

QStringList boxLines(const QPlainTextEdit *box)
{
    const QString text = box->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

void setBoxLines(QPlainTextEdit *box, const QStringList &lines) { box->setPlainText(lines.join(u'\n')); }

QPlainTextEdit *makeListBox(QWidget *parent, const char *name)
{
    auto *box = new QPlainTextEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setTabChangesFocus(true);
    return box;
}

QLineEdit *makeEdit(QWidget *parent, const char *name, int maxLength)
{
    auto *box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setMaxLength(maxLength);
    return box;
}

template <typename W> W *make(QWidget *parent, const char *name)
{
    auto *w = new W(parent);
    w->setObjectName(QLatin1String(name));
    return w;
}

bool hasNonDigit(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c < u'0' || c > u'9'; });
}

} // namespace

void SetFieldEnabled(QWidget *box, bool enabled)
{
    QPalette palette = box->palette();
    palette.setColor(QPalette::Disabled, QPalette::Base, palette.color(QPalette::Active, QPalette::Button));
    box->setPalette(palette);
    box->setEnabled(enabled);
}

void PlaceBeside(const QWidget *first, QWidget *second, int gap)
{
    second->move(first->x() + first->width() + gap, second->y());
}

SettingsDialog::SettingsDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmConfiguracion"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    const QFontMetricsF metrics(font());
    m_sx = std::max(1.0, metrics.averageCharWidth() / kDesignCharWidth);
    m_sy = std::max(1.0, metrics.height() / kDesignLineHeight);
    setFixedSize(scaled(0, 0, 488, 357).size());

    Pestanyas = make<QTabWidget>(this, "Pestanyas");
    place(Pestanyas, 8, 2, 473, 325);
    buildGeneralTab();
    buildAdvancedTab();
    buildHeadersTab();

    btnAceptar = make<QPushButton>(this, "btnAceptar");
    btnCancelar = make<QPushButton>(this, "btnCancelar");
    for (QPushButton *b : {btnAceptar, btnCancelar, btnFuentes}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    connect(btnAceptar, &QPushButton::clicked, this, &SettingsDialog::btnAceptarClick);
    connect(btnCancelar, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnFuentes, &QPushButton::clicked, this, &SettingsDialog::btnFuentesClick);

    ApplyDialogTexts();
    fillFromOptions();
    applyEnablingRules();
    Pestanyas->setCurrentIndex(0);
}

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
    QRect r = scaled(left, top, width, height);
    r.setWidth(std::max(r.width(), w->sizeHint().width()));
    r.setHeight(std::max(r.height(), w->sizeHint().height()));
    w->setGeometry(r);
}

void SettingsDialog::placeLabel(QLabel *label, int left, int top)
{
    label->adjustSize();
    label->move(scaled(left, top, 0, 0).topLeft());
}

void SettingsDialog::buildGeneralTab()
{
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
    connect(chkCerrar, &QCheckBox::clicked, this, &SettingsDialog::chkCerrarClick);
    connect(chkCancelClose, &QCheckBox::clicked, this, &SettingsDialog::chkCancelCloseClick);
    connect(chkUseLog, &QCheckBox::clicked, this, [this] {
        lblMaxLog->setEnabled(chkUseLog->isChecked());
        SetFieldEnabled(txtMaxLinLog, chkUseLog->isChecked());
    });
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
    lblTimeout = make<QLabel>(ts2, "lblTimeout");
    txtTimeout = makeEdit(ts2, "txtTimeout", 5);
    chkNoReturnMessages = make<QCheckBox>(ts2, "chkNoReturnMessages");
    connect(chkAllowOthers, &QCheckBox::clicked, this,
            [this] { SetFieldEnabled(txtIpMask, chkAllowOthers->isChecked()); });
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

void SettingsDialog::ApplyDialogTexts()
{
    using namespace texts;
    setWindowTitle(QStringLiteral("quickPost Server: ") + Text(Configuration012));
    Pestanyas->setTabText(0, padded(Text(Configuration016)));
    Pestanyas->setTabText(1, padded(Text(Configuration017)));
    Pestanyas->setTabText(2, padded(Text(Configuration200)));
    btnAceptar->setText(QStringLiteral("  ") + Text(Buttons001));
    btnCancelar->setText(QStringLiteral("  ") + Text(Buttons002));
    place(btnAceptar, Integer(ConfigurationPOk1), 331, Integer(ConfigurationPOk2), 25);
    place(btnCancelar, Integer(ConfigurationPCancel1), 331, Integer(ConfigurationPCancel2), 25);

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
    lblTimeout->setText(Text(Configuration027));
    chkNoReturnMessages->setText(Text(Configuration121));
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
    place(txtServidoresDNS, 216, 40, 185, 65);
    placeLabel(lblTimeout, 8, 216);
    place(txtTimeout, 168, 211, 41, 21);
    // The two time-out boxes have fixed places; a longer label pushes them right instead of under it.
    for (auto [label, box] : {std::pair{lblDNSTimeout, txtDNSTimeout}, std::pair{lblTimeout, txtTimeout}})
        if (box->x() < label->x() + label->width() + 4)
            PlaceBeside(label, box, 4);
    placeFitting(chkNoReturnMessages, 8, 268, 449, 17);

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
}

void SettingsDialog::fillFromOptions()
{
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
    rbDNSAutodetectar->setChecked(!o->DNSDetection);
    rbDNSEstablecer->setChecked(o->DNSDetection);
    setBoxLines(txtServidoresDNS, o->DNSServers);
    chkNoReturnMessages->setChecked(o->NoReturnMessages);
    chkXMailer->setChecked(o->RemoveXMailer);
    chkRemoveHeaders->setChecked(o->RemoveHeaders);
    setBoxLines(txtRemoveHeaders, o->Headers2Delete);
    chkAddHeaders->setChecked(o->AddHeaders);
    setBoxLines(txtAddHeaders, o->Headers2Add);
    m_font = FontFromOptions(*o);
    m_color = ColorFromOptions(o->FontColor);
}

void SettingsDialog::chkCerrarClick()
{
    chkCancelClose->setEnabled(chkCerrar->isChecked());
    SetFieldEnabled(txtTiempoCerrar, chkCerrar->isChecked());
    chkCancelCloseClick();
}

void SettingsDialog::chkCancelCloseClick()
{
    SetFieldEnabled(txtTextoVentana, chkCancelClose->isEnabled() && chkCancelClose->isChecked());
}

void SettingsDialog::applyEnablingRules()
{
    chkCerrarClick();
    lblMaxLog->setEnabled(chkUseLog->isChecked());
    SetFieldEnabled(txtMaxLinLog, chkUseLog->isChecked());
    SetFieldEnabled(txtIpMask, chkAllowOthers->isChecked());
    SetFieldEnabled(txtRemoveHeaders, chkRemoveHeaders->isChecked());
    SetFieldEnabled(txtAddHeaders, chkAddHeaders->isChecked());
    SetFieldEnabled(txtServidoresDNS, !rbDNSAutodetectar->isChecked());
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
    chooser.setOption(QFontDialog::DontUseNativeDialog);
    chooser.setOption(QFontDialog::ScalableFonts);
    QColor color = m_color;
    auto *colorButton = new QPushButton(Text(texts::Configuration028), &chooser);
    colorButton->setAutoDefault(false);
    connect(colorButton, &QPushButton::clicked, &chooser, [&] {
        const QColor picked = QColorDialog::getColor(color, &chooser);
        if (picked.isValid())
            color = picked;
    });
    if (auto *grid = qobject_cast<QGridLayout *>(chooser.layout()))
        grid->addWidget(colorButton, grid->rowCount(), 0, 1, 1, Qt::AlignLeft);
    if (chooser.exec() != QDialog::Accepted)
        return;
    QFont chosen = chooser.selectedFont();
    chosen.setPointSize(std::clamp(chosen.pointSize(), 4, 72));
    setChosenFont(chosen, color);
}

void SettingsDialog::showTabOf(QWidget *control)
{
    for (int i = 0; i < Pestanyas->count(); ++i)
        if (Pestanyas->widget(i)->isAncestorOf(control))
            Pestanyas->setCurrentIndex(i);
}

bool SettingsDialog::ValidateNumberField(QLineEdit *box, int lowest, int highest, const TextEntry &wrong,
                                         const TextEntry &range)
{
    const QString text = box->text();
    const TextEntry *failure = nullptr;
    if (text.isEmpty() || hasNonDigit(text))
        failure = &wrong;
    else if (const qlonglong n = text.toLongLong(); n < lowest || n > highest)
        failure = &range;
    if (!failure)
        return true;
    TheDesktop().messageBoxNow(Text(texts::Dialogs001), Text(*failure), Desktop::Icon::Warning);
    showTabOf(box);
    if (box->isEnabled())
        box->setFocus();
    return false;
}

bool SettingsDialog::validateLines(QPlainTextEdit *box, const std::function<bool(const QString &)> &good,
                                   const TextEntry &hint)
{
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

void SettingsDialog::btnAceptarClick()
{
    using namespace texts;
    if (!ValidateNumberField(txtMaxHilos, 1, 99, Configuration100, Configuration101)                // 1
        || !ValidateNumberField(txtTiempoCerrar, 15, 9999, Configuration102, Configuration103)      // 2
        || !ValidateNumberField(txtMaxLinLog, 1, 9999, Configuration104, Configuration105)          // 3
        || !ValidateNumberField(txtPuerto, 1, 65535, Configuration106, Configuration107)            // 4
        || !ValidateNumberField(txtTimeout, 5, 30, Configuration112, Configuration113)              // 5
        || !ValidateNumberField(txtDNSTimeout, 5, 30, Configuration112, Configuration113)           // 6
        || !ValidateNumberField(txtMaxReintentos, 1, 9, Configuration110, Configuration111))        // 7
        return;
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
    if (rbDNSEstablecer->isChecked() && boxText(txtServidoresDNS).isEmpty()) {                       // 11
        TheDesktop().messageBoxNow(Text(Dialogs001), Text(Dialogs006), Desktop::Icon::Information);
        Pestanyas->setCurrentWidget(ts2);
        txtServidoresDNS->setFocus();
        return;
    }

    const OptionsSnapshot old = CurrentOptions();
    if (chkAllowOthers->isChecked() != old->AllowOthers)                                             // 12
        TheDesktop().messageBoxNow(Text(Dialogs002), Text(Configuration108), Desktop::Icon::Warning);
    const int port = txtPuerto->text().toInt();
    if (port != old->Port)                                                                           // 13
        TheDesktop().messageBoxNow(Text(Dialogs002), Text(Configuration109), Desktop::Icon::Warning);
    SetRunAtStartup(old->StartWithWindows, chkStartWindows->isChecked());                            // 14

    const auto list = [](const QPlainTextEdit *box) { return SplitList(JoinList(boxLines(box))); };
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
        o.FontName = m_font.family();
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
    });
    QString error;
    if (!SaveOptions(&error)) {                                                                      // 16
        TheDesktop().messageBoxNow(Text(Dialogs001), error, Desktop::Icon::Error);
        return;
    }
    const OptionsSnapshot now = CurrentOptions();
    if (now->MaxThreads != now->ActiveMaxThreads)                                                    // 17
        ApplyMaxThreads();
    ChooseDNSServers(false);                                                                         // 18
    accept();                                                                                        // 19
}

} // namespace qp
