// The desktop port's mailbox. Callers (sessions, senders, timers) only append
// to it under a short lock; the main window's thread takes everything queued
// at once, in call order: a run of log lines becomes one append to the view,
// and of the status lines and busy marks only what they leave matters. After
// each round the thread lets the mailbox fill for a moment before it looks
// again, so a busy relay wakes the window a few times a second instead of
// several times per message, while the first call after a quiet spell still
// shows at once. Queued even from the UI thread itself, so that a line logged
// there cannot overtake one posted earlier by a worker.
#include "ui/QtDesktop.h"
#include "ui/MainWindow.h"
#include <QApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace qp {

namespace {

// How long the mailbox fills after a round before the window takes it again.
constexpr int kPauseMs = 100;

QMessageBox::Icon boxIcon(Desktop::Icon icon)
{
    return icon == Desktop::Icon::Error ? QMessageBox::Critical
        : icon == Desktop::Icon::Warning ? QMessageBox::Warning
                                         : QMessageBox::Information;
}

// Texts carry carriage returns as their line breaks.
QString displayText(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
}

// As wide as the caption needs, so that the title bar shows the program's text whole
// (the room beside it is for the title bar's own icon and buttons).
void fitCaption(QMessageBox &box)
{
    QFont title = QApplication::font();
    title.setBold(true);
    const int needed = QFontMetrics(title).horizontalAdvance(box.windowTitle()) + 140;
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(new QSpacerItem(needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

} // namespace

struct QtDesktop::Mailbox : std::enable_shared_from_this<Mailbox> {
    // A view line, or a call on the window when `call` is set.
    struct Item {
        QString viewLine;
        std::function<void(MainWindow *)> call;
    };
    // The busy and idle marks of a round come down to what they leave behind:
    // busy, idle, or busy and then idle (which restarts the idle countdown).
    enum class Activity { None, Busy, Idle, BusyThenIdle };

    QPointer<MainWindow> window;
    QMutex lock;
    // Under lock:
    std::vector<Item> items;
    std::optional<QString> status;  // only the newest status line shows
    Activity activity = Activity::None;
    bool awake = false;  // a round is posted, running or pausing

    // Runs `change` on the mailbox under its lock and wakes the window's thread.
    template <typename F> void post(F &&change)
    {
        QMutexLocker locker(&lock);
        MainWindow *w = window.data();
        if (!w)
            return;
        change();
        if (awake)
            return;
        awake = true;
        QMetaObject::invokeMethod(w, [self = shared_from_this()] { self->round(); }, Qt::QueuedConnection);
    }

    void mark(bool busy)
    {
        post([&] {
            if (busy)
                activity = Activity::Busy;
            else
                activity = activity == Activity::Busy || activity == Activity::BusyThenIdle
                    ? Activity::BusyThenIdle
                    : Activity::Idle;
        });
    }

    // UI thread: carries out everything queued, then pauses; a round that finds
    // the mailbox empty ends the wake.
    void round()
    {
        std::vector<Item> taken;
        std::optional<QString> newStatus;
        Activity newActivity = Activity::None;
        {
            QMutexLocker locker(&lock);
            taken.swap(items);
            newStatus.swap(status);
            std::swap(newActivity, activity);
            if (taken.empty() && !newStatus && newActivity == Activity::None) {
                awake = false;
                return;
            }
        }
        QStringList lines;
        const auto flushLines = [&] {
            if (MainWindow *w = window.data(); w && !lines.isEmpty())
                w->appendLogLine(lines.join(u'\n'));
            lines.clear();
        };
        for (Item &item : taken) {
            if (!item.call) {
                lines << std::move(item.viewLine);
                continue;
            }
            flushLines();
            if (MainWindow *w = window.data())
                item.call(w);
        }
        flushLines();
        MainWindow *w = window.data();
        if (!w)
            return;
        if (newStatus)
            w->setStatusLine(*newStatus);
        if (newActivity == Activity::Busy || newActivity == Activity::BusyThenIdle)
            w->MarkBusy();
        if (newActivity == Activity::Idle || newActivity == Activity::BusyThenIdle)
            w->MarkIdle();
        QTimer::singleShot(kPauseMs, w, [self = shared_from_this()] { self->round(); });
    }
};

QtDesktop::QtDesktop(MainWindow *window, bool echoToStderr)
    : m_mailbox(std::make_shared<Mailbox>()), m_echo(echoToStderr)
{
    m_mailbox->window = window;
}

void QtDesktop::appendLogLine(const QString &viewLine)
{
    // The activity log's lock is held here, so the lines keep their order.
    if (m_echo)
        std::fputs((displayText(viewLine) + u'\n').toLocal8Bit().constData(), stderr);
    m_mailbox->post([&] { m_mailbox->items.push_back({viewLine, {}}); });
}

void QtDesktop::setStatusLine(const QString &text)
{
    m_mailbox->post([&] { m_mailbox->status = text; });
}

void QtDesktop::markBusy() { m_mailbox->mark(true); }

void QtDesktop::markIdle() { m_mailbox->mark(false); }

void QtDesktop::trayMessage(const QString &title, const QString &text)
{
    call([title, text](MainWindow *w) { w->showTrayMessage(title, text); });
}

void QtDesktop::errorBeep()
{
    call([](MainWindow *) { QApplication::beep(); });
}

void QtDesktop::call(std::function<void(MainWindow *)> f)
{
    m_mailbox->post([&] { m_mailbox->items.push_back({{}, std::move(f)}); });
}

void QtDesktop::messageBox(const QString &caption, const QString &text, Icon icon)
{
    if (m_echo)
        std::fputs((caption + QStringLiteral(": ") + displayText(text) + u'\n').toLocal8Bit().constData(), stderr);
    call([caption, text, icon](MainWindow *w) {
        // Shown without a nested event loop: start-up and mail work go on.
        auto *box = new QMessageBox(boxIcon(icon), caption, displayText(text), QMessageBox::Ok, w);
        fitCaption(*box);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    });
}

void QtDesktop::messageBoxNow(const QString &caption, const QString &text, Icon icon)
{
    QWidget *owner = QApplication::activeModalWidget();
    if (!owner)
        owner = m_mailbox->window.data();
    QMessageBox box(boxIcon(icon), caption, displayText(text), QMessageBox::Ok, owner);
    fitCaption(box);
    box.exec();
}

bool QtDesktop::openUrl(const QUrl &url) { return QDesktopServices::openUrl(url); }

bool QtDesktop::startProgram(const QString &program, const QString &argument)
{
    return QProcess::startDetached(program, {argument});
}

} // namespace qp
