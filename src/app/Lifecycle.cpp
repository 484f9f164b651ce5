// Start-up and orderly end. A connection may arrive as soon as the listener is
// open; the spooling waits until the queue recovery has moved the leftovers aside.
#include "app/Lifecycle.h"
#include "app/LocalAddress.h"
#include "app/PortHolder.h"
#include "core/ActivityLog.h"
#include "core/Desktop.h"
#include "core/RunState.h"
#include "core/ThreadPools.h"
#include "delivery/LoopGuard.h"
#include "delivery/SenderJob.h"
#include "dns/DnsServers.h"
#include "dns/MxLookup.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "queue/QueueActivity.h"
#include "queue/QueueFiles.h"
#include "queue/RetrySchedule.h"
#include <QCoreApplication>
#include <QRegularExpression>
#include <QThreadPool>
#include <cerrno>

namespace qp {
namespace {

// The binary's path as a shell word, for the setcap hint.
QString shellWord(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    return u'\'' + QString(text).replace(QStringLiteral("'"), QStringLiteral("'\\''")) + u'\'';
}

// Every pooled thread the program will use runs before the first connection can
// come: a flood that takes all descriptors or threads then finds none to start.
// Qt's global pool serves the painting of the window (large fills are split
// across it, and the UI thread waits for the parts).
void StartPoolThreads()
{
    FixPoolThreads(*QThreadPool::globalInstance(), QThreadPool::globalInstance()->maxThreadCount());
    StartDeliveryThreads();
}

} // namespace

Lifecycle::Lifecycle(MainWindowSteps &window) : m_window(window) {}

void Lifecycle::startUp()
{
    ResetRunState();                                            // 1
    m_window.setCaption(QString::fromUtf8(kMainCaption));       // 2
    m_listener.setGreeting(QString::fromUtf8(kGreeting));       // 3
    LoadOptions();                                              // 4
    const OptionsSnapshot options = CurrentOptions();
    m_window.applyGeometry(*options);                           // 5
    if (options->Language.isEmpty())                            // 6
        ChooseInitialLanguage();
    m_window.applyMainTexts();                                  // 7
    AppendLogFile(QString());                                   // 8
    StartPoolThreads();
    openListener();                                             // 9-11
    m_window.showOrSendToTray(options->StartInTray);            // 12
    m_window.armIdleTimer(options->SecondsForIdle * 1000, options->CloseWhenIdle);  // 13
    SetSenderStarter([](int n) {
        NoteDispatched(n);  // for the queue window
        StartSenderJob(n);
    });
    CreateDeliverySlots(options->MaxThreads);                   // 14
    ChooseDNSServers(true);                                     // 15
    StartRetrySchedule();
    RecoverQueue();                                             // 16
    m_window.buildLanguageMenu();                               // 17
}

void Lifecycle::openListener()
{
    const OptionsSnapshot options = CurrentOptions();
    const auto port = static_cast<quint16>(options->Port);
    const QString portText = QString::number(options->Port);
    const QString loopback = QStringLiteral("127.0.0.1");
    QStringList addresses{loopback};
    ListenerStartedWithOthers = options->AllowOthers;
    if (options->AllowOthers) {
        const QString local = FirstNonLoopbackIPv4();
        if (!local.isEmpty())
            addresses << local;
    }
    for (const QString &address : addresses)
        m_listener.addBinding(address, port);
    // Mail programs that resolve "localhost" to ::1 first then connect at once;
    // a machine without IPv6 goes without it.
    m_listener.addOptionalBinding(QStringLiteral("::1"), port);
    // A listening line only for a binding that did open; opening is all or nothing.
    QString error;
    int failure = 0;
    if (m_listener.open(&error, &failure)) {
        if (m_listener.boundPort(int(addresses.size())) != 0)
            addresses << QStringLiteral("::1");
        for (const QString &address : addresses)
            AddLogLine(Format(texts::Log001, {address, portText}));
        PublishListenerAddresses(ListenerAddressesOf(addresses, port));
        return;
    }
    // The log line and the box name the address, the port and the one fix that applies.
    const QString where = addresses.join(QStringLiteral(", "));
    QString advice;
    if (failure == EADDRINUSE) {
        const QString holder = PortHolder(options->Port);
        advice = holder.isEmpty() ? Format(texts::Listener001, {where, portText})
                                  : Format(texts::Listener002, {where, portText, holder});
    } else if (failure == EACCES || failure == EPERM) {
        advice = Format(texts::Listener003,
                        {where, portText, shellWord(QCoreApplication::applicationFilePath())});
    } else {
        // The socket layer's text on one line, without its closing full stop.
        QString reason = error.simplified();
        if (reason.endsWith(u'.'))
            reason.chop(1);
        advice = Format(texts::Log024, {where, portText, reason});
    }
    AddLogLine(advice);
    TheDesktop().messageBox(Text(texts::Dialogs001), error + QStringLiteral("\r\r") + advice,
                            Desktop::Icon::Information);
}

void Lifecycle::orderlyEnd()
{
    m_window.removeTrayIcon();                                  // 1
    RemoveQueueDirIfEmpty();                                    // 2
    QString error;
    if (!SaveWindowState(m_window.windowGeometry(), &error)) {  // 3
        // The window is going away, so a box would never be seen: the log keeps it.
        AddLogLine(error);
        TheDesktop().messageBox(Text(texts::Dialogs001), error, Desktop::Icon::Error);
    }
    ReleaseDNSServersInUse();                                   // 4
    PurgeExchangerCache();                                      // 5
    if (CurrentOptions()->UseLog)                               // 6
        TrimLogFile();
    ReleaseDeliverySlots();                                     // 7
}

void Lifecycle::closeListener() { m_listener.close(); }

} // namespace qp
