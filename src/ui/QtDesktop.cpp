// Queued calls into the main window; queued even from the UI thread itself, so
// that a line logged there cannot overtake one posted earlier by a worker.
#include "ui/QtDesktop.h"
#include "ui/MainWindow.h"
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>

namespace qp {

QtDesktop::QtDesktop(MainWindow *window) : m_window(window) {}

namespace {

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

} // namespace

template <typename F> void QtDesktop::post(F &&f)
{
    QMutexLocker locker(&m_posting->lock);
    m_posting->openBatch.reset();
    if (MainWindow *w = m_window.data())
        QMetaObject::invokeMethod(w, std::forward<F>(f), Qt::QueuedConnection);
}

void QtDesktop::appendLogLine(const QString &viewLine)
{
    QMutexLocker locker(&m_posting->lock);
    if (m_posting->openBatch) {
        m_posting->openBatch->append(viewLine);
        return;
    }
    MainWindow *window = m_window.data();
    if (!window)
        return;
    auto batch = std::make_shared<QStringList>(QStringList{viewLine});
    m_posting->openBatch = batch;
    QMetaObject::invokeMethod(
        window,
        [posting = m_posting, w = m_window, batch] {
            QStringList lines;
            {
                QMutexLocker taken(&posting->lock);
                if (posting->openBatch == batch)
                    posting->openBatch.reset();
                lines.swap(*batch);
            }
            if (w)
                w->appendLogLine(lines.join(u'\n'));
        },
        Qt::QueuedConnection);
}

void QtDesktop::setStatusLine(const QString &text)
{
    post([w = m_window, text] { if (w) w->setStatusLine(text); });
}

void QtDesktop::markBusy()
{
    post([w = m_window] { if (w) w->MarkBusy(); });
}

void QtDesktop::markIdle()
{
    post([w = m_window] { if (w) w->MarkIdle(); });
}

void QtDesktop::errorBeep()
{
    post([] { QApplication::beep(); });
}

void QtDesktop::messageBox(const QString &caption, const QString &text, Icon icon)
{
    post([w = m_window, caption, text, icon] {
        // Shown without a nested event loop: start-up and mail work go on.
        auto *box = new QMessageBox(boxIcon(icon), caption, displayText(text), QMessageBox::Ok, w);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    });
}

void QtDesktop::messageBoxNow(const QString &caption, const QString &text, Icon icon)
{
    QWidget *owner = QApplication::activeModalWidget();
    if (!owner)
        owner = m_window.data();
    QMessageBox box(boxIcon(icon), caption, displayText(text), QMessageBox::Ok, owner);
    box.exec();
}

bool QtDesktop::openUrl(const QUrl &url) { return QDesktopServices::openUrl(url); }

bool QtDesktop::startProgram(const QString &program, const QString &argument)
{
    return QProcess::startDetached(program, {argument});
}

} // namespace qp
