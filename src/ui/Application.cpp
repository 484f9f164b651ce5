// Entry sequence. SIGTERM and the end of the desktop session leave without the
// orderly end; running deliveries are abandoned with the process, their spool
// files already whole on disk for the next start.
#include "ui/Application.h"
#include "app/CommandLine.h"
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
#include <vector>
#include <xcb/xcb.h>

namespace qp {
namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

// Why there is no display to open a window on, or nothing when there is one
// (or the platform was chosen by the user, who then gets what Qt makes of it).
QString missingDisplay(const QStringList &qtArguments)
{
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qtArguments.contains(QStringLiteral("-platform")))
        return {};
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return {};
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return QStringLiteral("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
    const QByteArray displayName = qgetenv("DISPLAY");
    xcb_connection_t *connection = xcb_connect(displayName.constData(), nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (failed)
        return QStringLiteral("the display %1 cannot be opened").arg(QString::fromLocal8Bit(displayName));
    return {};
}

// Headless, Qt's window-less platform reports each window feature it lacks;
// such notes say nothing to the user reading the log on standard error.
void quietWithoutWindows(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support")))
        return;
    std::fputs(qFormatLogMessage(type, context, message).append(u'\n').toLocal8Bit().constData(), stderr);
}

} // namespace

int RunApplication(const char *argv0, const QStringList &qtArguments, const QString &programDirArgument)
{
    SingleInstance instance;
    if (instance.IsAnotherInstanceRunning()) {
        // Said on standard error only (no log line, no file): a start from a terminal is not left wondering.
        std::fprintf(stderr, "quickPost: already running (pid %lld); it was asked to show its window.\n",
                     static_cast<long long>(instance.runningInstancePid()));
        return 0;
    }

    // Without a display the relay runs without a window, and says so once; its
    // log lines then go to standard error as well, so a server shows what it does.
    QStringList arguments = qtArguments;
    const QString noDisplay = missingDisplay(qtArguments);
    const bool headless = !noDisplay.isEmpty();
    if (headless) {
        arguments << QStringLiteral("-platform") << QStringLiteral("offscreen");
        const QByteArray notice = QStringLiteral("quickPost: %1: running without a window; the activity log "
                                                 "follows here. Stop it with kill -TERM %2.\n")
                                      .arg(noDisplay)
                                      .arg(::getpid())
                                      .toLocal8Bit();
        std::fputs(notice.constData(), stderr);
        qInstallMessageHandler(quietWithoutWindows);
        // A reader of standard error that goes away ("... 2>&1 | head") must not end the relay.
        std::signal(SIGPIPE, SIG_IGN);
    }
    // Kept alive for the application's whole life, as QApplication wants.
    std::vector<QByteArray> argumentBytes{QByteArray(argv0)};
    for (const QString &argument : std::as_const(arguments))
        argumentBytes.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);
    int argc = int(argumentBytes.size());

    QApplication app(argc, argv.data());
    QApplication::setApplicationName(QStringLiteral("quickPost"));
    // No display name: Qt would add it to every caption, and the captions are the program's own texts.
    QApplication::setQuitOnLastWindowClosed(false);
    instance.listenForShowRequests();

    MainWindow window;
    QtDesktop desktop(&window, headless);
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
    // Brought back in the next session by an absolute path, with the same program directory.
    QObject::connect(&app, &QGuiApplication::saveStateRequest, &window, [programDirArgument](QSessionManager &manager) {
        manager.setRestartCommand(SessionRestartCommand(QCoreApplication::applicationFilePath(), programDirArgument,
                                                        manager.sessionId() + u'_' + manager.sessionKey()));
    });

    window.startUp();
    app.exec();
    window.closeListener();
    SetDesktop(nullptr);
    std::fflush(nullptr);
    // Deliveries still running are abandoned here, as the queue recovery expects.
    ::_exit(0);
}

} // namespace qp
