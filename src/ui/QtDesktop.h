// The desktop port on Qt Widgets: every call, from any thread, joins one
// mailbox that the main window's thread empties in call order.
#pragma once
#include "core/Desktop.h"
#include <functional>
#include <memory>

namespace qp {

class MainWindow;

class QtDesktop final : public Desktop {
public:
    // echoToStderr: without a window (no display), log lines and message boxes also go to standard error.
    explicit QtDesktop(MainWindow *window, bool echoToStderr = false);
    void appendLogLine(const QString &viewLine) override;
    void setStatusLine(const QString &text) override;
    void markBusy() override;
    void markIdle() override;
    void errorBeep() override;
    void trayMessage(const QString &title, const QString &text) override;
    void messageBox(const QString &caption, const QString &text, Icon icon) override;
    void messageBoxNow(const QString &caption, const QString &text, Icon icon) override;
    bool openUrl(const QUrl &url) override;
    bool startProgram(const QString &program, const QString &argument) override;

    // Shared with the posted wake-ups, which may outlive this object.
    struct Mailbox;

private:
    void call(std::function<void(MainWindow *)> f);
    std::shared_ptr<Mailbox> m_mailbox;
    bool m_echo;
};

} // namespace qp
