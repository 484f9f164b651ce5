// The start-up sequence and the orderly end, in their fixed order. The main
// window supplies the steps that touch widgets through MainWindowSteps. UI thread.
#pragma once
#include "core/Options.h"
#include "smtpd/SmtpListener.h"
#include <QString>

namespace qp {

inline constexpr const char *kMainCaption = "Corvid Mail usa el quickPost de Zephyrwerk";
inline constexpr const char *kGreeting = "Ya estamos listos que esperas..";

class MainWindowSteps {
public:
    virtual ~MainWindowSteps() = default;
    virtual void setCaption(const QString &caption) = 0;          // step 2
    virtual void applyGeometry(const TOpciones &options) = 0;     // step 5
    virtual void applyMainTexts() = 0;                            // step 7
    virtual void showOrSendToTray(bool startInTray) = 0;          // step 12
    virtual void armIdleTimer(int periodMs, bool start) = 0;      // step 13
    virtual void buildLanguageMenu() = 0;                         // step 17
    virtual void removeTrayIcon() = 0;                            // end step 1
    virtual WindowGeometry windowGeometry() const = 0;            // end step 3
};

class Lifecycle {
public:
    explicit Lifecycle(MainWindowSteps &window);
    void startUp();
    void orderlyEnd();
    // After the orderly end, or on the end-of-session path: the listener goes.
    void closeListener();

private:
    void openListener();
    MainWindowSteps &m_window;
    SmtpListener m_listener;
};

} // namespace qp
