// The main window and its tray icon.
#include "ui/MainWindow.h"
#include "ui/QueueWindow.h"
#include "core/ActivityLog.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "delivery/ReturnNotice.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "ui/EnvelopeIcon.h"
#include "ui/FontOptions.h"
#include "ui/Links.h"
#include "ui/QtTranslations.h"
#include "ui/SettingsDialog.h"
#include "ui/WindowPlacement.h"
#include "ui/WindowTitles.h"
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <QScrollBar>
#include <xcb/xcb.h>
#include <QVBoxLayout>

namespace qp {
namespace {

QString withoutAmpersands(QString text) { return text.remove(u'&'); }

// The files the status line calls waiting: a deferred file rests until its next
// attempt, holds no delivery slot and must not keep the program from ending.
int waitingCount()
{
    QMutexLocker locker(&Counters().lock);
    return Counters().WaitingCount - Counters().DeferredCount;
}

QAction *named(QAction *action, const char *name)
{
    action->setObjectName(QLatin1String(name));
    return action;
}

} // namespace

MainWindow::MainWindow(std::optional<bool> trayAvailable) : m_lifecycle(*this), m_trayAvailable(trayAvailable)
{
    setObjectName(QStringLiteral("frmMain"));
    for (int i = 0; i < 4; ++i)
        m_frames[i] = EnvelopeIcon(i);
    setWindowIcon(m_frames[0]);
    setMinimumSize(375, 175);

    lblEstado = new QLabel(this);
    QFont bold = lblEstado->font();
    bold.setBold(true);
    lblEstado->setFont(bold);
    estado = new QLabel(QStringLiteral("0 enviados, 0 esperando"), this);
    estado->setObjectName(QStringLiteral("estado"));
    btnConfiguracion = new QPushButton(this);
    btnConfiguracion->setObjectName(QStringLiteral("btnConfiguracion"));
    btnConfiguracion->setMinimumWidth(115);
    btnMenu = new QPushButton(QStringLiteral("\u2630"), this);
    btnMenu->setObjectName(QStringLiteral("btnMenu"));
    btnMenu->setFixedWidth(27);
    txt = new QPlainTextEdit(this);
    txt->setObjectName(QStringLiteral("txt"));
    txt->setReadOnly(true);
    txt->setTabChangesFocus(true);
    txt->setLineWrapMode(QPlainTextEdit::NoWrap);
    // A read-only view needs no undo history, which would keep every line again.
    txt->setUndoRedoEnabled(false);
    txt->setContextMenuPolicy(Qt::CustomContextMenu);

    auto *top = new QHBoxLayout;
    top->setContentsMargins(6, 0, 0, 0);
    top->addWidget(lblEstado);
    top->addSpacing(3);
    top->addWidget(estado, 1);
    top->addWidget(btnConfiguracion);
    top->addWidget(btnMenu);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 2);
    layout->setSpacing(0);
    layout->addLayout(top);
    layout->addWidget(txt, 1);

    buildTextMenu();
    buildMainMenu();
    buildTrayMenu();
    connect(btnConfiguracion, &QPushButton::clicked, this, &MainWindow::OpenSettings);
    connect(btnMenu, &QPushButton::clicked, this, &MainWindow::openMainMenu);

    m_tray = new QSystemTrayIcon(m_frames[0], this);
    m_tray->setObjectName(QStringLiteral("trayIcon"));
    m_tray->setToolTip(QStringLiteral("Corvid Soft usa quickPsot"));
    // Given to the tray so that the desktop opens it on a right click, whichever tray protocol it speaks.
    m_tray->setContextMenu(PopupTray);
    connect(m_tray, &QSystemTrayIcon::activated, this, &MainWindow::trayActivated);

    connect(&Timer, &QTimer::timeout, this, &MainWindow::idleTimerTick);
    TimerIcon.setInterval(300);
    connect(&TimerIcon, &QTimer::timeout, this, &MainWindow::iconTimerTick);
    NoSpamTimer.setInterval(15000);
    connect(&NoSpamTimer, &QTimer::timeout, this, &MainWindow::noSpamTimerTick);
    qApp->installEventFilter(this);
}

MainWindow::~MainWindow() { qApp->removeEventFilter(this); }

void MainWindow::buildTextMenu()
{
    PopupTxt = new QMenu(this);
    PopupTxt->setObjectName(QStringLiteral("PopupTxt"));
    mnuCopiar = named(PopupTxt->addAction(QString(), QKeySequence(Qt::CTRL | Qt::Key_C), txt, &QPlainTextEdit::copy),
                      "mnuCopiar");
    mnuSeleccionarTodo = named(
        PopupTxt->addAction(QString(), QKeySequence(Qt::CTRL | Qt::Key_A), txt, &QPlainTextEdit::selectAll),
        "mnuSeleccionarTodo");
    PopupTxt->addSeparator();
    mnuLimpiar = named(PopupTxt->addAction(QString(), QKeySequence(Qt::Key_F9), txt, &QPlainTextEdit::clear),
                       "mnuLimpiar");
    // The shortcuts work while the log view has the focus, as in the menu.
    for (QAction *action : PopupTxt->actions())
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    txt->addActions(PopupTxt->actions());
    // The enabling follows the view, so that F9 and the others work without the menu ever opening.
    connect(txt, &QPlainTextEdit::textChanged, this, &MainWindow::prepareTextMenu);
    connect(txt, &QPlainTextEdit::selectionChanged, this, &MainWindow::prepareTextMenu);
    prepareTextMenu();
    connect(txt, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        prepareTextMenu();
        PopupTxt->popup(txt->viewport()->mapToGlobal(at));
    });
}

void MainWindow::prepareTextMenu()
{
    const bool hasText = !txt->document()->isEmpty();
    mnuCopiar->setEnabled(txt->textCursor().hasSelection());
    mnuSeleccionarTodo->setEnabled(hasText);
    mnuLimpiar->setEnabled(hasText);
}

void MainWindow::buildMainMenu()
{
    PopupMnu = new QMenu(this);
    PopupMnu->setObjectName(QStringLiteral("PopupMnu"));
    mnuLanguageMenu = new QMenu(QStringLiteral("&Language"), PopupMnu);
    mnuLanguageMenu->setObjectName(QStringLiteral("mnuLanguageMenu"));
    mnuLanguage = named(PopupMnu->addMenu(mnuLanguageMenu), "mnuLanguage");
    connect(mnuLanguageMenu, &QMenu::triggered, this, &MainWindow::SelectLanguage);
    PopupMnu->addSeparator();
    mnuUpdate = named(PopupMnu->addAction(QString(), this, &MainWindow::mnuUpdateClick), "mnuUpdate");
    PopupMnu->addSeparator();
    mnuWeb = named(PopupMnu->addAction(QString(), this, [] { OpenInBrowser(HomePageAddress()); }), "mnuWeb");
    mnuMail = named(PopupMnu->addAction(QString(), this, [] { OpenInBrowser(AuthorMailAddress()); }), "mnuMail");
    PopupMnu->addSeparator();
    mnuLogFile = named(PopupMnu->addAction(QString(), this, [] { RunProgram(LogFilePath()); }), "mnuLogFile");
    mnuQueue = named(PopupMnu->addAction(QString(), this, [] { ShowQueueWindow(); }), "mnuQueue");
    PopupMnu->addSeparator();
    mnuAyuda = named(PopupMnu->addAction(QString(), this, [] { OpenInBrowser(HelpPageAddress(CurrentLanguage())); }),
                     "mnuAyuda");
    mnuFAQ = named(PopupMnu->addAction(QString(), this, [] { OpenInBrowser(FaqPageAddress(CurrentLanguage())); }),
                   "mnuFAQ");
    mnuAcercade = named(PopupMnu->addAction(QString(), this, &MainWindow::ShowAboutBox), "mnuAcercade");
}

void MainWindow::buildTrayMenu()
{
    PopupTray = new QMenu(this);
    PopupTray->setObjectName(QStringLiteral("PopupTray"));
    // Laid out right to left, so that it opens with its right edge at the pointer.
    PopupTray->setLayoutDirection(Qt::RightToLeft);
    ppAbrir = named(PopupTray->addAction(QString(), this, &MainWindow::ShowFromTray), "ppAbrir");
    ppLog = named(PopupTray->addAction(QString(), this, [] { RunProgram(LogFilePath()); }), "ppLog");
    ppQueue = named(PopupTray->addAction(QString(), this, [] { ShowQueueWindow(); }), "ppQueue");
    ppSalir = named(PopupTray->addAction(QString(), this, &MainWindow::ppSalirClick), "ppSalir");
}

void MainWindow::openMainMenu()
{
    // At the pointer when the button was clicked with it, below the button when pressed with the keyboard.
    const QRect button(btnMenu->mapToGlobal(QPoint(0, 0)), btnMenu->size());
    const QPoint pointer = QCursor::pos();
    PopupMnu->popup(button.contains(pointer) ? pointer : button.bottomLeft() + QPoint(0, 1));
}

void MainWindow::startUp()
{
    m_lifecycle.startUp();
    NoSpamTimer.start();
}

void MainWindow::setCaption(const QString &caption) { setWindowTitle(caption); }

void MainWindow::applyGeometry(const TOpciones &o)
{
    // Width and Height are the outer size; the frame's share is taken off once it is known.
    m_outerSize = QSize(std::max(o.Width, 375), std::max(o.Height, 175));
    resize(m_outerSize);
    if (o.HasLeft && o.HasTop) {
        // A position saved on a screen that is gone comes back onto one that is there.
        QList<QRect> screens;
        for (const QScreen *screen : QGuiApplication::screens())
            screens << screen->availableGeometry();
        move(PlaceOnScreens(QRect(QPoint(o.Left, o.Top), m_outerSize), screens));
    }
    m_normalFrame = QRect(pos(), m_outerSize);
    m_fitOuterSize = true;
}

void MainWindow::rememberNormalFrame()
{
    if (!isVisible() || windowState() != Qt::WindowNoState)
        return;
    const QRect frame = frameGeometry();
    if (m_fitOuterSize && frame.size() != size()) {
        m_fitOuterSize = false;
        resize(m_outerSize - (frame.size() - size()));
        return;
    }
    m_normalFrame = frame;
}

void MainWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    rememberNormalFrame();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    rememberNormalFrame();
}

WindowGeometry MainWindow::windowGeometry() const
{
    WindowGeometry g;
    g.maximized = isMaximized();
    g.left = m_normalFrame.left();
    g.top = m_normalFrame.top();
    g.width = m_normalFrame.width();
    g.height = m_normalFrame.height();
    return g;
}

void MainWindow::ApplyMainTexts()
{
    lblEstado->setText(Text(texts::Main001));
    estado->setText(StatusLineText());
    btnConfiguracion->setText(Text(texts::Main004));
    btnMenu->setToolTip(Text(texts::Main005));
    mnuUpdate->setText(Text(texts::Main006));
    mnuWeb->setText(Text(texts::Main007));
    mnuMail->setText(Text(texts::Main008));
    mnuLogFile->setText(Text(texts::Main015));
    mnuQueue->setText(Text(texts::Queue002));
    mnuAyuda->setText(Text(texts::Main013));
    mnuFAQ->setText(Text(texts::Main014));
    mnuAcercade->setText(Text(texts::Main009));
    mnuCopiar->setText(Text(texts::Main010));
    mnuSeleccionarTodo->setText(Text(texts::Main011));
    mnuLimpiar->setText(Text(texts::Main012));
    ppAbrir->setText(Text(texts::Tray001));
    ppLog->setText(Text(texts::Main015));
    ppQueue->setText(Text(texts::Queue002));
    ppSalir->setText(Text(texts::Tray002));
    // Qt's own texts follow; every other open window takes its texts again.
    LoadQtTranslations(CurrentLanguage());

    const OptionsSnapshot o = CurrentOptions();
    // Log lines need no ligatures or kerning; laying them out without shaping
    // keeps a busy relay's view cheap.
    QFont font = FontFromOptions(*o);
    font.setStyleStrategy(QFont::PreferNoShaping);
    txt->setFont(font);
    QPalette palette = txt->palette();
    palette.setColor(QPalette::Text, ColorFromOptions(o->FontColor));
    txt->setPalette(palette);
    // The view keeps the newest lines only (the file keeps them all), so that
    // months of running take no more memory than a day.
    txt->setMaximumBlockCount(o->MaxLinesView);
}

void MainWindow::showOrSendToTray(bool startInTray)
{
    if (startInTray && trayAvailable()) {
        AddTrayIcon();
    } else {
        if (startInTray)
            AddLogLine(Text(texts::Log023));
        show();
    }
    txt->setFocus();
}

void MainWindow::armIdleTimer(int periodMs, bool start)
{
    Timer.setInterval(std::max(periodMs, 0));
    if (start)
        Timer.start();
}

void MainWindow::BuildLanguageMenu()
{
    mnuLanguageMenu->clear();
    const QStringList names = AvailableLanguages();
    const QString current = CurrentLanguage();
    for (const QString &name : names) {
        QAction *entry = mnuLanguageMenu->addAction(name);
        entry->setCheckable(true);
        entry->setChecked(name == current);
    }
    mnuLanguage->setEnabled(!names.isEmpty());
}

void MainWindow::SelectLanguage(QAction *entry)
{
    const QString language = withoutAmpersands(entry->text());
    UpdateOptions([&](TOpciones &o) { o.Language = language; });
    for (QAction *other : mnuLanguageMenu->actions())
        other->setChecked(false);
    entry->setChecked(true);
    ApplyMainTexts();
}

void MainWindow::appendLogLine(const QString &viewLine)
{
    QString line = viewLine;
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    txt->appendPlainText(line);
}

void MainWindow::setStatusLine(const QString &text) { estado->setText(text); }

void MainWindow::showTrayMessage(const QString &title, const QString &text)
{
    if (TrayIconShown && m_tray->isVisible())
        m_tray->showMessage(title, text, QSystemTrayIcon::Warning);
}

void MainWindow::MarkBusy()
{
    Timer.stop();
    TimerIcon.start();
}

void MainWindow::MarkIdle()
{
    TimerIcon.stop();
    setFrame(0);
    IconFrame = 0;
    if (CurrentOptions()->CloseWhenIdle && !Timer.isActive())
        Timer.start();
}

void MainWindow::setFrame(int frame)
{
    setWindowIcon(m_frames[frame]);
    if (TrayIconShown)
        m_tray->setIcon(m_frames[frame]);
    // A timer's change sits in the X connection's buffer until some other event
    // flushes it (the GLib event loop does not): the frame must reach the task bar now.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        if (auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->connection())
            xcb_flush(x11->connection());
}

void MainWindow::iconTimerTick()
{
    setFrame(IconFrame);
    IconFrame = IconFrame >= 3 ? 0 : IconFrame + 1;
}

void MainWindow::noSpamTimerTick()
{
    NoSpamTimer.stop();
    NoSpamTimer.setInterval(NoSpamTimerTimer(NoSpamTimer.interval()));
    NoSpamTimer.start();
}

bool MainWindow::trayAvailable() const
{
    return m_trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

void MainWindow::AddTrayIcon()
{
    m_tray->setIcon(windowIcon());
    m_tray->show();
    TrayIconShown = true;
}

void MainWindow::RemoveTrayIcon()
{
    m_tray->hide();
    TrayIconShown = false;
}

void MainWindow::sendToTray()
{
    if (trayAvailable()) {
        AddTrayIcon();
        hide();
    } else if (!isMinimized()) {
        showMinimized();
    }
}

void MainWindow::trayActivated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger: ShowFromTray(); break;
    case QSystemTrayIcon::Context: break;  // the tray opens PopupTray itself
    case QSystemTrayIcon::MiddleClick: RemoveTrayIcon(); break;
    default: break;
    }
}

void MainWindow::ShowFromTray()
{
    RemoveTrayIcon();
    // The newest line in view, from its start: the time stamps stay visible.
    txt->moveCursor(QTextCursor::End);
    txt->moveCursor(QTextCursor::StartOfBlock);
    txt->ensureCursorVisible();
    txt->horizontalScrollBar()->setValue(0);
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

bool MainWindow::FindCancelWindow() const
{
    const QString wanted = CurrentOptions()->CancelCloseText;
    if (wanted.isEmpty())
        return false;
    QStringList titles = DesktopWindowTitles();
    // Our own windows, hidden ones included, which the desktop's list leaves out.
    for (const QWidget *w : QApplication::topLevelWidgets())
        titles << w->windowTitle();
    for (const QString &title : std::as_const(titles))
        if (!title.isEmpty() && title.left(200).contains(wanted, Qt::CaseSensitive))
            return true;
    return false;
}

void MainWindow::idleTimerTick()
{
    const OptionsSnapshot o = CurrentOptions();
    const bool found = o->CancelClose && FindCancelWindow();
    if (!o->CloseWhenIdle || SettingsOpen)
        return;
    if (o->CancelClose && found)
        return;
    ExitRequested = true;
    close();
}

void MainWindow::OpenSettings()
{
    if (CurrentOptions()->CloseWhenIdle) {
        SettingsOpen = true;
        Timer.stop();
    }
    {
        SettingsDialog dialog(this);
        dialog.exec();
    }
    ApplyMainTexts();
    const bool nothingWaiting = waitingCount() == 0;
    if (nothingWaiting) {
        QMutexLocker locker(&Counters().lock);
        Counters().SlotsNeedReset = false;
    }
    const OptionsSnapshot o = CurrentOptions();
    if (o->CloseWhenIdle) {
        Timer.setInterval(o->SecondsForIdle * 1000);
        if (nothingWaiting)
            Timer.start();
    }
    // Cleared whatever the new CloseWhenIdle, so that no later idle close stays blocked.
    SettingsOpen = false;
}

void MainWindow::mnuUpdateClick()
{
    if (waitingCount() != 0)
        return;
    // For the rest of this run only; the settings file keeps its value.
    UpdateOptions([](TOpciones &o) { o.CloseToTray = false; });
    LaunchUpdater();
    close();
}

void MainWindow::ppSalirClick()
{
    RemoveTrayIcon();
    ExitRequested = true;
    close();
}

void MainWindow::ShowAboutBox()
{
    // The second line holds only its two blanks; the version goes with the credit.
    const QString text = QStringList{QStringLiteral("  quickPost Server         "), QStringLiteral("  "), QString(),
                                     QStringLiteral("  quickPost ") + QString::fromLatin1(kVersionText)
                                         + QStringLiteral(", Zephyrwerk"),
                                     QStringLiteral("  quickpost@zephyrwerk.invalid"),
                                     QStringLiteral("  ") + HomePageAddress(), QString(),
                                     QStringLiteral("  Qt Version: ") + QString::fromLatin1(qVersion())}
                             .join(u'\n');
    auto *box = new QMessageBox(QMessageBox::Information, withoutAmpersands(Text(texts::Main009Caption)), text,
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("aboutBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool MainWindow::closeRequestAllowed()
{
    {
        QMutexLocker locker(&Counters().lock);
        if (Counters().ThrottleHold)
            return false;
    }
    if (CurrentOptions()->CloseToTray && !ExitRequested) {
        sendToTray();
        return false;
    }
    return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (m_ended) {
        event->accept();
        return;
    }
    if (!closeRequestAllowed()) {
        event->ignore();
        return;
    }
    m_ended = true;
    Timer.stop();
    TimerIcon.stop();
    NoSpamTimer.stop();
    m_lifecycle.orderlyEnd();
    event->accept();
    // exit, not quit: a quit would come back here through the quit filter below.
    QCoreApplication::exit(0);
}

void MainWindow::endSession()
{
    if (m_ended)
        return;
    m_ended = true;
    ExitRequested = true;
    Timer.stop();
    TimerIcon.stop();
    NoSpamTimer.stop();
    QCoreApplication::exit(0);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // A quit the program did not start (the session manager's "die", another
    // component calling quit) ends the session's way: no orderly end.
    if (watched == qApp && event->type() == QEvent::Quit && !m_ended) {
        endSession();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MainWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && CurrentOptions()->MinimizeToTray
        && trayAvailable()) {
        AddTrayIcon();
        QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
    }
}

} // namespace qp
