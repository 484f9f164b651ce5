// The main window and its tray icon.
#include "ui/MainWindow.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

namespace qp {
namespace {

// The animation frames: an envelope with a dot that walks around its edge.
QIcon makeFrame(int frame)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(40, 60, 110));
    p.setBrush(QColor(250, 245, 225));
    p.drawRect(1, 3, 13, 10);
    p.drawLine(1, 3, 8, 9);
    p.drawLine(8, 9, 14, 3);
    if (frame > 0) {
        static const QPoint dots[] = {{0, 0}, {13, 12}, {1, 12}, {13, 2}};
        p.setBrush(QColor(220, 60, 40));
        p.setPen(Qt::NoPen);
        p.drawEllipse(dots[frame], 3, 3);
    }
    return QIcon(pixmap);
}

QString withoutAmpersands(QString text) { return text.remove(u'&'); }

} // namespace

MainWindow::MainWindow() : m_lifecycle(*this)
{
    for (int i = 0; i < 4; ++i)
        m_frames[i] = makeFrame(i);
    setWindowIcon(m_frames[0]);
    setMinimumSize(375, 175);

    lblEstado = new QLabel(this);
    QFont bold = lblEstado->font();
    bold.setBold(true);
    lblEstado->setFont(bold);
    estado = new QLabel(QStringLiteral("0 enviados, 0 esperando"), this);
    btnConfiguracion = new QPushButton(this);
    btnMenu = new QPushButton(QStringLiteral("\u2630"), this);
    btnMenu->setFixedWidth(27);
    txt = new QPlainTextEdit(this);
    txt->setReadOnly(true);
    txt->setLineWrapMode(QPlainTextEdit::NoWrap);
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

    PopupTxt = new QMenu(this);
    mnuCopiar = PopupTxt->addAction(QString(), QKeySequence(Qt::CTRL | Qt::Key_C), txt, &QPlainTextEdit::copy);
    mnuSeleccionarTodo = PopupTxt->addAction(QString(), QKeySequence(Qt::CTRL | Qt::Key_A), txt, &QPlainTextEdit::selectAll);
    PopupTxt->addSeparator();
    mnuLimpiar = PopupTxt->addAction(QString(), QKeySequence(Qt::Key_F9), txt, &QPlainTextEdit::clear);
    connect(txt, &QWidget::customContextMenuRequested, this, [this](const QPoint &at) {
        const bool hasText = !txt->document()->isEmpty();
        mnuCopiar->setEnabled(txt->textCursor().hasSelection());
        mnuSeleccionarTodo->setEnabled(hasText);
        mnuLimpiar->setEnabled(hasText);
        PopupTxt->popup(txt->viewport()->mapToGlobal(at));
    });

    PopupMnu = new QMenu(this);
    mnuLanguageMenu = new QMenu(QStringLiteral("&Language"), PopupMnu);
    mnuLanguage = PopupMnu->addMenu(mnuLanguageMenu);
    PopupMnu->addSeparator();
    mnuUpdate = PopupMnu->addAction(QString());
    PopupMnu->addSeparator();
    mnuWeb = PopupMnu->addAction(QString());
    mnuMail = PopupMnu->addAction(QString());
    PopupMnu->addSeparator();
    mnuLogFile = PopupMnu->addAction(QString());
    PopupMnu->addSeparator();
    mnuAyuda = PopupMnu->addAction(QString());
    mnuFAQ = PopupMnu->addAction(QString());
    mnuAcercade = PopupMnu->addAction(QString(), this, &MainWindow::ShowAboutBox);
    // The links and the settings dialog come with the user-interface work.
    for (QAction *pending : {mnuUpdate, mnuWeb, mnuMail, mnuLogFile, mnuAyuda, mnuFAQ})
        pending->setEnabled(false);
    btnConfiguracion->setEnabled(false);
    connect(btnMenu, &QPushButton::clicked, this, [this] {
        PopupMnu->popup(btnMenu->mapToGlobal(QPoint(0, btnMenu->height())));
    });
    connect(mnuLanguageMenu, &QMenu::triggered, this, &MainWindow::SelectLanguage);

    PopupTray = new QMenu(this);
    PopupTray->setLayoutDirection(Qt::RightToLeft);
    ppAbrir = PopupTray->addAction(QString(), this, &MainWindow::ShowFromTray);
    ppLog = PopupTray->addAction(QString());
    ppLog->setEnabled(false);
    ppSalir = PopupTray->addAction(QString(), this, [this] {
        RemoveTrayIcon();
        ExitRequested = true;
        close();
    });

    connect(&Timer, &QTimer::timeout, this, &MainWindow::idleTimerTick);
    TimerIcon.setInterval(300);
    connect(&TimerIcon, &QTimer::timeout, this, &MainWindow::iconTimerTick);
    NoSpamTimer.setInterval(15000);
    connect(&NoSpamTimer, &QTimer::timeout, this, &MainWindow::noSpamTimerTick);
}

MainWindow::~MainWindow() = default;

void MainWindow::startUp()
{
    m_lifecycle.startUp();
    NoSpamTimer.start();
}

void MainWindow::setCaption(const QString &caption) { setWindowTitle(caption); }

void MainWindow::applyGeometry(const TOpciones &o)
{
    resize(std::max(o.Width, 375), std::max(o.Height, 175));
    if (o.HasLeft && o.HasTop)
        move(o.Left, o.Top);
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
    mnuAyuda->setText(Text(texts::Main013));
    mnuFAQ->setText(Text(texts::Main014));
    mnuAcercade->setText(Text(texts::Main009));
    mnuCopiar->setText(Text(texts::Main010));
    mnuSeleccionarTodo->setText(Text(texts::Main011));
    mnuLimpiar->setText(Text(texts::Main012));
    ppAbrir->setText(Text(texts::Tray001));
    ppLog->setText(Text(texts::Main015));
    ppSalir->setText(Text(texts::Tray002));

    const OptionsSnapshot o = CurrentOptions();
    QFont font(o->FontName, std::max(1, o->FontSize));
    font.setBold(o->FontStyles & 1);
    font.setItalic(o->FontStyles & 2);
    font.setUnderline(o->FontStyles & 4);
    font.setStrikeOut(o->FontStyles & 8);
    txt->setFont(font);
    QPalette palette = txt->palette();
    palette.setColor(QPalette::Text, QColor(o->FontColor & 0xFF, (o->FontColor >> 8) & 0xFF, (o->FontColor >> 16) & 0xFF));
    txt->setPalette(palette);
}

void MainWindow::showOrSendToTray(bool startInTray)
{
    if (startInTray)
        AddTrayIcon();
    else
        show();
    txt->setFocus();
}

void MainWindow::armIdleTimer(int periodMs, bool start)
{
    Timer.setInterval(std::max(periodMs, 0));
    if (start)
        Timer.start();
}

void MainWindow::buildLanguageMenu()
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

WindowGeometry MainWindow::windowGeometry() const
{
    WindowGeometry g;
    g.maximized = isMaximized();
    const QRect normal = (isMinimized() || isMaximized()) ? normalGeometry() : geometry();
    g.width = normal.width();
    g.height = normal.height();
    g.left = isMinimized() ? normal.left() : frameGeometry().left();
    g.top = isMinimized() ? normal.top() : frameGeometry().top();
    return g;
}

void MainWindow::appendLogLine(const QString &viewLine)
{
    QString line = viewLine;
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    txt->appendPlainText(line);
}

void MainWindow::setStatusLine(const QString &text) { estado->setText(text); }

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
    if (TrayIconShown && m_tray)
        m_tray->setIcon(m_frames[frame]);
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

void MainWindow::AddTrayIcon()
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        if (!m_tray) {
            m_tray = std::make_unique<QSystemTrayIcon>(windowIcon());
            m_tray->setToolTip(QStringLiteral("Corvid Soft usa quickPsot"));
            connect(m_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    ShowFromTray();
                else if (reason == QSystemTrayIcon::Context)
                    PopupTray->popup(QCursor::pos());
                else if (reason == QSystemTrayIcon::MiddleClick)
                    RemoveTrayIcon();
            });
        }
        m_tray->setIcon(windowIcon());
        m_tray->show();
    }
    TrayIconShown = true;
}

void MainWindow::RemoveTrayIcon()
{
    if (m_tray)
        m_tray->hide();
    TrayIconShown = false;
}

void MainWindow::ShowFromTray()
{
    RemoveTrayIcon();
    txt->moveCursor(QTextCursor::End);
    txt->ensureCursorVisible();
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

bool MainWindow::FindCancelWindow() const
{
    // Without a window-list service only this program's own windows are visible here.
    const QString wanted = CurrentOptions()->CancelCloseText;
    if (wanted.isEmpty())
        return false;
    for (const QWidget *w : QApplication::topLevelWidgets()) {
        const QString title = w->windowTitle().left(200);
        if (!title.isEmpty() && title.contains(wanted, Qt::CaseSensitive))
            return true;
    }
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

void MainWindow::ShowAboutBox()
{
    const QString text = QStringList{QStringLiteral("  quickPost Server         "), QStringLiteral("  "), QString(),
                                     QStringLiteral("  Zephyrwerk"), QStringLiteral("  quickpost@zephyrwerk.invalid"),
                                     QStringLiteral("  https://zephyrwerk.invalid/quickpost"), QString(),
                                     QStringLiteral("  Qt Version: ") + QString::fromLatin1(qVersion())}
                             .join(QStringLiteral("\r\n"));
    auto *box = new QMessageBox(QMessageBox::Information, withoutAmpersands(Text(texts::Main009Caption)), text,
                                QMessageBox::Ok, this);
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
        AddTrayIcon();
        hide();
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
    QApplication::quit();
}

void MainWindow::endSession()
{
    m_ended = true;
    QApplication::quit();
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
    if (event->type() == QEvent::WindowStateChange && isMinimized() && CurrentOptions()->MinimizeToTray) {
        AddTrayIcon();
        QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
    }
}

} // namespace qp
