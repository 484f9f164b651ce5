// The settings dialog: every option but the window geometry and the language, in
// three tabs, shown from the options record and written back by "Aceptar".
// Created by the main window for one showing, modal, on the UI thread.
#pragma once
#include "i18n/TextTable.h"
#include <QColor>
#include <QDialog>
#include <QFont>
#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;

namespace qp {

class SettingsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget *parent = nullptr);

    // The accept steps; the dialog closes only when every check passed and the
    // settings file was written.
    void btnAceptarClick();
    void btnFuentesClick();
    // The font and colour "Aceptar" would take (the font chooser's result).
    QFont chosenFont() const { return m_font; }
    QColor chosenColor() const { return m_color; }
    void setChosenFont(const QFont &font, const QColor &color);

private:
    // One function per tab; a new tab is one more function and one more call.
    void buildGeneralTab();
    void buildAdvancedTab();
    void buildHeadersTab();
    void ApplyDialogTexts();
    void fillFromOptions();
    void applyEnablingRules();
    void chkCerrarClick();
    void chkCancelCloseClick();

    bool ValidateNumberField(QLineEdit *box, int lowest, int highest, const TextEntry &wrong, const TextEntry &range);
    bool validateLines(QPlainTextEdit *box, const std::function<bool(const QString &)> &good, const TextEntry &hint);
    void showTabOf(QWidget *control);

    // Places in design pixels, scaled to the dialog's font.
    QRect scaled(int left, int top, int width, int height) const;
    void place(QWidget *w, int left, int top, int width, int height);
    void placeFitting(QWidget *w, int left, int top, int width, int height);
    void placeLabel(QLabel *label, int left, int top);

    double m_sx = 1.0, m_sy = 1.0;
    QFont m_font;
    QColor m_color;

    QTabWidget *Pestanyas;
    QWidget *ts1, *ts2, *ts3;
    QPushButton *btnAceptar, *btnCancelar;
    // General
    QCheckBox *chkStartWindows, *chkCerrar, *chkCancelClose, *chkUseLog;
    QLineEdit *txtTiempoCerrar, *txtTextoVentana, *txtMaxLinLog, *txtMaxHilos, *txtMaxReintentos;
    QLabel *lblCerrar, *lblMaxLog, *lblMaxThreads, *lblMaxReintentos;
    QPushButton *btnFuentes;
    QGroupBox *gbTray;
    QCheckBox *chkIniciarTray, *chkMinimizarTray, *chkCerrarTray;
    // Advanced
    QCheckBox *chkAllowOthers, *chkNoReturnMessages;
    QPlainTextEdit *txtIpMask, *txtServidoresDNS;
    QLabel *lblPort, *lblDNSTimeout, *lblTimeout;
    QLineEdit *txtPuerto, *txtDNSTimeout, *txtTimeout;
    QGroupBox *gbServidoresDNS;
    QRadioButton *rbDNSAutodetectar, *rbDNSEstablecer;
    // Headers
    QGroupBox *gbHeaders;
    QCheckBox *chkXMailer, *chkRemoveHeaders, *chkAddHeaders;
    QPlainTextEdit *txtRemoveHeaders, *txtAddHeaders;
};

// Enables or disables a box and greys its background the way a disabled box looks.
void SetFieldEnabled(QWidget *box, bool enabled);
// Puts the second control's left edge gap pixels right of the first one's right edge.
void PlaceBeside(const QWidget *first, QWidget *second, int gap);

} // namespace qp
