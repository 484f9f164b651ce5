// Entry sequence. SIGTERM and the end of the desktop session leave without the
// orderly end; running deliveries are abandoned with the process, their spool
// files already whole on disk for the next start.
#include "ui/Application.h"
#include "app/SingleInstance.h"
#include "ui/MainWindow.h"
#include "ui/QtDesktop.h"
#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace qp {
namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

int RunApplication(int argc, char *argv[])
{
    SingleInstance instance;
    if (instance.IsAnotherInstanceRunning())
        return 0;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quickPost"));
    QApplication::setApplicationDisplayName(QStringLiteral("quickPost"));
    QApplication::setQuitOnLastWindowClosed(false);
    instance.listenForShowRequests();

    MainWindow window;
    QtDesktop desktop(&window);
    SetDesktop(&desktop);
    QObject::connect(&instance, &SingleInstance::showRequested, &window, &MainWindow::ShowFromTray);

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, &MainWindow::endSession);
        std::signal(SIGTERM, onTerminate);
    }
    // May the session end? The close checks run without closing, and the answer is yes.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager &) { window.queryEndSession(); });

    window.startUp();
    app.exec();
    window.closeListener();
    SetDesktop(nullptr);
    std::fflush(nullptr);
    // Deliveries still running are abandoned here, as the queue recovery expects.
    ::_exit(0);
}

} // namespace qp
