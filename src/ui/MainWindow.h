// The main window: status line, the two buttons, the activity log view, the
// menus, the tray icon, the idle close, the icon animation and the throttle
// timer. UI thread.
#pragma once
#include "app/Lifecycle.h"
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <array>
#include <optional>

namespace qp {

class MainWindow final : public QWidget, private MainWindowSteps {
    Q_OBJECT
public:
    // trayAvailable: whether a notification area is there; by default the desktop is asked each time.
    explicit MainWindow(std::optional<bool> trayAvailable = std::nullopt);
    ~MainWindow() override;
    // FormCreate: the start-up sequence.
    void startUp();

    void appendLogLine(const QString &viewLine);
    void setStatusLine(const QString &text);
    // A warning balloon of the tray icon, when it is shown.
    void showTrayMessage(const QString &title, const QString &text);
    void MarkBusy();
    void MarkIdle();
    void ShowFromTray();
    void ApplyMainTexts();
    void BuildLanguageMenu();
    void OpenSettings();
    // End of the desktop session, SIGTERM, or a quit the program did not start:
    // the message loop stops without the orderly end.
    void endSession();
    // The desktop session asks whether it may end: the close checks run, the window stays.
    void queryEndSession() { closeRequestAllowed(); }
    // With the window: stop accepting, disconnect the sessions, wait for them.
    void closeListener() { m_lifecycle.closeListener(); }
    // The context menu of the log view takes its enabling rules just before it opens.
    void prepareTextMenu();
    // "Salir" of the tray menu.
    void ppSalirClick();
    void mnuUpdateClick();
    bool isTrayIconShown() const { return TrayIconShown; }
    bool ExitRequested = false;

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Start-up steps that touch widgets.
    void setCaption(const QString &caption) override;
    void applyGeometry(const TOpciones &options) override;
    void applyMainTexts() override { ApplyMainTexts(); }
    void showOrSendToTray(bool startInTray) override;
    void armIdleTimer(int periodMs, bool start) override;
    void buildLanguageMenu() override { BuildLanguageMenu(); }
    void removeTrayIcon() override { RemoveTrayIcon(); }
    WindowGeometry windowGeometry() const override;

    // The menus, built once in their order.
    void buildTextMenu();
    void buildMainMenu();
    void buildTrayMenu();
    void openMainMenu();

    bool trayAvailable() const;
    void AddTrayIcon();
    void RemoveTrayIcon();
    // Into the tray: the icon is added and the window hidden; without a notification
    // area the window is minimized instead, so that it stays reachable.
    void sendToTray();
    void trayActivated(QSystemTrayIcon::ActivationReason reason);
    void SelectLanguage(QAction *entry);
    void idleTimerTick();
    void iconTimerTick();
    void noSpamTimerTick();
    bool FindCancelWindow() const;
    void ShowAboutBox();
    void setFrame(int frame);
    void rememberNormalFrame();
    // Steps 1 and 2 of the close request; true when the close may go ahead.
    bool closeRequestAllowed();

    Lifecycle m_lifecycle;
    std::optional<bool> m_trayAvailable;
    QLabel *lblEstado;
    QLabel *estado;
    QPushButton *btnConfiguracion;
    QPushButton *btnMenu;
    QPlainTextEdit *txt;
    QMenu *PopupMnu;
    QMenu *PopupTxt;
    QMenu *PopupTray;
    QMenu *mnuLanguageMenu;
    QAction *mnuLanguage, *mnuUpdate, *mnuWeb, *mnuMail, *mnuLogFile, *mnuQueue, *mnuAyuda, *mnuFAQ, *mnuAcercade;
    QAction *mnuCopiar, *mnuSeleccionarTodo, *mnuLimpiar;
    QAction *ppAbrir, *ppLog, *ppQueue, *ppSalir;
    QTimer Timer;        // idle close
    QTimer TimerIcon;    // icon animation
    QTimer NoSpamTimer;  // spam throttle
    QSystemTrayIcon *m_tray;
    std::array<QIcon, 4> m_frames;
    int IconFrame = 0;
    bool TrayIconShown = false;
    bool SettingsOpen = false;
    bool m_ended = false;
    // The outer bounds of the window while it was last neither minimized nor maximized.
    QRect m_normalFrame;
    // The stored outer size, applied once the frame's width is known.
    QSize m_outerSize;
    bool m_fitOuterSize = false;
};

} // namespace qp
