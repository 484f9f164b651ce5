// The sign-in window: a small modal dialog that says what to do (the browser
// has opened, or where to enter the device code) while the flow runs on a
// worker thread of its own; closing it cancels. The worker shares only the
// state below and comes back to the UI thread by queued calls. UI thread.
#include "ui/SignIn.h"
#include "i18n/Translate.h"
#include "oauth/OAuthProviders.h"
#include "oauth/SignInFlows.h"
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qp {
namespace {

// The whole sign-in, the user's time in the browser included.
constexpr int kSignInMs = 15 * 60 * 1000;

struct SharedState {
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;
    std::optional<bool> browserOpened; // the UI thread's answer to "open the browser"
    // UI thread only: the window while it is open (the queued calls below
    // run on the UI thread too, so they see it set or cleared, never half).
    QDialog *dialog = nullptr;
    QLabel *message = nullptr;

    // The window grows to the new text (a wrapped label asks for more height).
    void say(const QString &text)
    {
        message->setText(text);
        dialog->adjustSize();
    }
    void cancel()
    {
        std::lock_guard guard(lock);
        cancelled = true;
        wake.notify_all();
    }
    void answerBrowser(bool opened)
    {
        std::lock_guard guard(lock);
        browserOpened = opened;
        wake.notify_all();
    }
    // Worker: whether the browser opened; false also when the window was closed first.
    bool awaitBrowser()
    {
        std::unique_lock guard(lock);
        wake.wait(guard, [this] { return cancelled || browserOpened.has_value(); });
        return !cancelled && browserOpened.value_or(false);
    }
    bool noBrowser()
    {
        std::lock_guard guard(lock);
        return browserOpened == false;
    }
    // The flows' pause: ms unless cancelled first.
    bool pause(int ms)
    {
        std::unique_lock guard(lock);
        return !wake.wait_for(guard, std::chrono::milliseconds(ms), [this] { return cancelled; });
    }
};

// Runs on the UI thread later, if the window is still open.
void OnUi(const std::shared_ptr<SharedState> &state, std::function<void(SharedState &)> call)
{
    QMetaObject::invokeMethod(
        qApp,
        [state, call = std::move(call)] {
            if (state->dialog)
                call(*state);
        },
        Qt::QueuedConnection);
}

} // namespace

std::optional<QString> SignIn(QWidget *parent, const TAccount &account, QString &error)
{
    const OAuthPreset endpoints = EndpointsOf(account);
    const bool useBrowser = !endpoints.authorizeUrl.isEmpty() || endpoints.deviceUrl.isEmpty();

    QDialog dialog(parent);
    dialog.setWindowTitle(Format(texts::SignIn001, {account.Name}));
    dialog.setModal(true);
    auto *layout = new QVBoxLayout(&dialog);
    auto *message = new QLabel(&dialog);
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message->setMinimumWidth(420);
    layout->addWidget(message);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Cancel)->setText(Text(texts::Buttons002));
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    auto state = std::make_shared<SharedState>();
    state->dialog = &dialog;
    state->message = message;
    auto result = std::make_shared<SignInResult>();
    SignInEvents events;
    events.pause = [state](int ms) { return state->pause(ms); };
    events.openBrowser = [state, name = account.Name](const QUrl &url) {
        OnUi(state, [url, name](SharedState &s) {
            const bool opened = QDesktopServices::openUrl(url);
            if (opened)
                s.say(Format(texts::SignIn002, {name}));
            s.answerBrowser(opened);
        });
        return state->awaitBrowser();
    };
    events.showCode = [state](const QString &code, const QString &uri, const QString &) {
        OnUi(state, [code, uri](SharedState &s) { s.say(Format(texts::SignIn003, {uri, code})); });
    };
    // Detached: a cancelled sign-in ends by itself within its own limits, and
    // the window need not wait for a request under way.
    // With no browser to open, a code for another device where the account has a device address.
    const bool deviceToo = !endpoints.deviceUrl.isEmpty();
    std::thread([account, events, result, state, useBrowser, deviceToo] {
        *result = useBrowser ? SignInWithBrowser(account, events, kSignInMs)
                             : SignInWithDeviceCode(account, events, kSignInMs);
        if (useBrowser && state->noBrowser() && deviceToo)
            *result = SignInWithDeviceCode(account, events, kSignInMs);
        OnUi(state, [](SharedState &s) { s.dialog->accept(); });
    }).detach();
    const int shown = dialog.exec();
    state->dialog = nullptr;
    state->message = nullptr;
    if (shown != QDialog::Accepted) {
        state->cancel();
        error = Text(texts::SignIn008);
        return std::nullopt;
    }
    error = result->error;
    return result->refreshToken;
}

} // namespace qp
