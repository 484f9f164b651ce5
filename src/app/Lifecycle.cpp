// Start-up and orderly end. A connection may arrive as soon as the listener is
// open; the spooling waits until the queue recovery has moved the leftovers aside.
#include "app/Lifecycle.h"
#include "core/ActivityLog.h"
#include "core/Desktop.h"
#include "core/RunState.h"
#include "delivery/SenderJob.h"
#include "dns/DnsServers.h"
#include "dns/MxLookup.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/RetrySchedule.h"
#include <QHostInfo>

namespace qp {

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
    openListener();                                             // 9-11
    m_window.showOrSendToTray(options->StartInTray);            // 12
    m_window.armIdleTimer(options->SecondsForIdle * 1000, options->CloseWhenIdle);  // 13
    SetSenderStarter(&StartSenderJob);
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
    m_listener.addBinding(loopback, port);
    AddLogLine(Format(texts::Log001, {loopback, portText}));
    // Mail programs that resolve "localhost" to ::1 first connect at once.
    m_listener.addOptionalBinding(QStringLiteral("::1"), port);
    ListenerStartedWithOthers = options->AllowOthers;
    if (options->AllowOthers) {
        QString local = loopback;
        const QHostInfo info = QHostInfo::fromName(QHostInfo::localHostName());
        for (const QHostAddress &address : info.addresses()) {
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                local = address.toString();
                break;
            }
        }
        if (local != loopback) {
            m_listener.addBinding(local, port);
            AddLogLine(Format(texts::Log001, {local, portText}));
        }
    }
    QString error;
    if (!m_listener.open(&error))
        TheDesktop().messageBox(Text(texts::Dialogs001), error, Desktop::Icon::Information);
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
