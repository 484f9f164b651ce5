// The desktop port: everything the core asks of the user interface. The Qt
// implementation (ui/) posts each call to the UI thread in order; tests install
// a recording fake. Any thread may call through it.
#pragma once
#include <QString>
#include <QUrl>

namespace qp {

class Desktop {
public:
    enum class Icon { Information, Warning, Error };
    virtual ~Desktop() = default;
    // One finished view line: "hh:nn:ss" + " " + text.
    virtual void appendLogLine(const QString &viewLine) = 0;
    virtual void setStatusLine(const QString &text) = 0;
    virtual void markBusy() = 0;
    virtual void markIdle() = 0;
    virtual void errorBeep() = 0;
    // A balloon of the tray icon, when the icon is shown; nothing otherwise.
    virtual void trayMessage(const QString &, const QString &) {}
    // Never blocks the caller: the box is shown without a nested modal loop.
    virtual void messageBox(const QString &caption, const QString &text, Icon icon) = 0;

    // The calls below are made on the UI thread only and act at once.
    // A box over the active (modal) window, waited for before the caller goes on.
    virtual void messageBoxNow(const QString &caption, const QString &text, Icon icon)
    {
        messageBox(caption, text, icon);
    }
    // Hands a web, mail or file address to the desktop's handler; false when none took it.
    virtual bool openUrl(const QUrl &) { return false; }
    // Starts a program of its own, detached, with one argument; false when it did not start.
    virtual bool startProgram(const QString &, const QString &) { return false; }
};

// The installed desktop; a silent one until SetDesktop is called.
Desktop &TheDesktop();
// Installs the desktop (not owned). Pass nullptr to go back to the silent one.
void SetDesktop(Desktop *desktop);

} // namespace qp
