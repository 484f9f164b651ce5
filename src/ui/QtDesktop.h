// The desktop port on Qt Widgets: every call, from any thread, is posted to the
// main window's thread in call order and carried out there.
#pragma once
#include "core/Desktop.h"
#include <QMutex>
#include <QPointer>
#include <QStringList>
#include <memory>

namespace qp {

class MainWindow;

class QtDesktop final : public Desktop {
public:
    explicit QtDesktop(MainWindow *window);
    void appendLogLine(const QString &viewLine) override;
    void setStatusLine(const QString &text) override;
    void markBusy() override;
    void markIdle() override;
    void errorBeep() override;
    void messageBox(const QString &caption, const QString &text, Icon icon) override;
    void messageBoxNow(const QString &caption, const QString &text, Icon icon) override;
    bool openUrl(const QUrl &url) override;
    bool startProgram(const QString &program, const QString &argument) override;

private:
    template <typename F> void post(F &&f);
    QPointer<MainWindow> m_window;
    // Log lines that arrive while the window has not yet taken the previous
    // ones join them: one append (one layout, one scroll) for a burst of lines.
    // Any other call closes the batch, so the call order still holds.
    // Shared with the posted calls, which may outlive this object.
    struct Posting {
        QMutex lock;
        std::shared_ptr<QStringList> openBatch;
    };
    std::shared_ptr<Posting> m_posting = std::make_shared<Posting>();
};

} // namespace qp
