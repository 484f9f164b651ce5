// The main window: status line, the two buttons, the activity log view, the
// tray icon, the idle close, the icon animation and the throttle timer. UI thread.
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
#include <memory>

namespace qp {

class MainWindow final : public QWidget, private MainWindowSteps {
    Q_OBJECT
public:
    MainWindow();
    ~MainWindow() override;
    // FormCreate: the start-up sequence.
    void startUp();

    void appendLogLine(const QString &viewLine);
    void setStatusLine(const QString &text);
    void MarkBusy();
    void MarkIdle();
    void ShowFromTray();
    void ApplyMainTexts();
    // End of the desktop session or SIGTERM: leave without the orderly end.
    void endSession();
    // The desktop session asks whether it may end: the close checks run, the window stays.
    void queryEndSession() { closeRequestAllowed(); }
    // With the window: stop accepting, disconnect the sessions, wait for them.
    void closeListener() { m_lifecycle.closeListener(); }
    bool ExitRequested = false;

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Start-up steps that touch widgets.
    void setCaption(const QString &caption) override;
    void applyGeometry(const TOpciones &options) override;
    void applyMainTexts() override { ApplyMainTexts(); }
    void showOrSendToTray(bool startInTray) override;
    void armIdleTimer(int periodMs, bool start) override;
    void buildLanguageMenu() override;
    void removeTrayIcon() override { RemoveTrayIcon(); }
    WindowGeometry windowGeometry() const override;

    void AddTrayIcon();
    void RemoveTrayIcon();
    void SelectLanguage(QAction *entry);
    void idleTimerTick();
    void iconTimerTick();
    void noSpamTimerTick();
    bool FindCancelWindow() const;
    void ShowAboutBox();
    void setFrame(int frame);
    // Steps 1 and 2 of the close request; true when the close may go ahead.
    bool closeRequestAllowed();

    Lifecycle m_lifecycle;
    QLabel *lblEstado;
    QLabel *estado;
    QPushButton *btnConfiguracion;
    QPushButton *btnMenu;
    QPlainTextEdit *txt;
    QMenu *PopupMnu;
    QMenu *PopupTxt;
    QMenu *PopupTray;
    QMenu *mnuLanguageMenu;
    QAction *mnuLanguage, *mnuUpdate, *mnuWeb, *mnuMail, *mnuLogFile, *mnuAyuda, *mnuFAQ, *mnuAcercade;
    QAction *mnuCopiar, *mnuSeleccionarTodo, *mnuLimpiar;
    QAction *ppAbrir, *ppLog, *ppSalir;
    QTimer Timer;        // idle close
    QTimer TimerIcon;    // icon animation
    QTimer NoSpamTimer;  // spam throttle
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::array<QIcon, 4> m_frames;
    int IconFrame = 0;
    bool TrayIconShown = false;
    bool SettingsOpen = false;
    bool m_ended = false;
};

} // namespace qp
