// The sender job, step by step, with every log line. Worker thread of the
// delivery pool; the job owns its file, message, client and exchanger list.
#include "delivery/SenderJob.h"
#include "core/ActivityLog.h"
#include "core/Clock.h"
#include "core/Cp1252.h"
#include "core/Desktop.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "delivery/DeliveryOutcome.h"
#include "delivery/DeliveryRoute.h"
#include "delivery/DkimSigner.h"
#include "delivery/HeaderRewriter.h"
#include "delivery/LoopGuard.h"
#include "delivery/ReturnNotice.h"
#include "delivery/SmtpFailure.h"
#include "delivery/SocketTransport.h"
#include "delivery/SpoolMessage.h"
#include "dns/DnsServers.h"
#include "dns/MxLookup.h"
#include "i18n/Translate.h"
#include "queue/QueueActivity.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/RetrySchedule.h"
#include "queue/SpoolFile.h"
#include <QFile>
#include <QMutex>
#include <QThreadPool>

namespace qp {
namespace {

QMutex g_seamLock;
TransportFactory g_transportFactory;
SmtpTimeouts g_timeouts;
quint16 g_port = 25;
ExchangerLookup g_lookup;

// Never destroyed: the program does not wait for running deliveries when it ends.
QThreadPool &DeliveryPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        // More than MaxThreads may run for a while after a penalty; slots, not
        // this number, set the limit.
        p->setMaxThreadCount(32);
        return p;
    }();
    return *pool;
}

std::unique_ptr<SmtpClient> NewClient()
{
    QMutexLocker locker(&g_seamLock);
    std::unique_ptr<SmtpTransport> transport =
        g_transportFactory ? g_transportFactory() : std::make_unique<SocketTransport>();
    auto client = std::make_unique<SmtpClient>(std::move(transport), g_timeouts);
    client->Port = g_port;
    return client;
}

bool LookUp(const QString &address, int n, QStringList &exchangers, QString &errorText, LookupFailure &failure)
{
    ExchangerLookup lookup;
    {
        QMutexLocker locker(&g_seamLock);
        lookup = g_lookup;
    }
    failure = LookupFailure::Temporary;
    if (SmartHostRoute(*CurrentOptions(), exchangers))
        return true;
    return lookup ? lookup(address, n, exchangers, errorText)
                  : LookUpExchangers(address, n, exchangers, errorText, &failure);
}

// "#,###" with "," between thousands, whatever the locale.
QString WithThousands(qint64 value)
{
    QString digits = QString::number(value);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

} // namespace

void SetTransportFactory(TransportFactory factory)
{
    QMutexLocker locker(&g_seamLock);
    g_transportFactory = std::move(factory);
}

void SetClientTimeouts(const SmtpTimeouts &timeouts)
{
    QMutexLocker locker(&g_seamLock);
    g_timeouts = timeouts;
}

void SetExchangerPort(quint16 port)
{
    QMutexLocker locker(&g_seamLock);
    g_port = port;
}

void SetExchangerLookup(ExchangerLookup lookup)
{
    QMutexLocker locker(&g_seamLock);
    g_lookup = std::move(lookup);
}

void StartSenderJob(int n)
{
    if (CurrentOptions()->DNSDetection && DNSServersInUse()->isEmpty()) {
        RefuseDispatch(n);
        return;
    }
    WhenDeliverySlotFree([n] {
        DeliveryPool().start([n] {
            SenderJob job(n);
            job.run();
        });
    });
}

SenderJob::SenderJob(int n) : Number(n) {}

void SenderJob::logLine(const QString &text) const
{
    AddLogLine(QStringLiteral("[%1] ").arg(Number) + text);
}

void SenderJob::workProgress(qint64 bytesSoFar)
{
    if (bytesSoFar - LastReportedBytes <= 10240)
        return;
    logLine(WithThousands(bytesSoFar) + QLatin1Char(' ') + Text(texts::Log009) + QStringLiteral(" (")
            + QString::number(bytesSoFar * 100 / FileSize) + QStringLiteral("%) "));
    LastReportedBytes = bytesSoFar;
}

void SenderJob::run()
{
    NoteDeliveryStarted(Number);
    const QString path = SpoolFilePath(Number);
    QFile file(path);
    SpoolMessage spool;
    // A file that is not a whole spool file stays in the queue untouched, with
    // the wrong-format line: the wrong magic line, and equally a bad count,
    // missing lines, no end mark (a cut-off file) or a file that cannot be read.
    if (!OpenSpoolFile(file) || ReadSpoolMessage(file, spool) != SpoolReadResult::Ok) {
        AddLogLine(Format(texts::Log011, {path}));
        finish(false);
        return;
    }
    FileSize = file.size();
    if (spool.fromRefused)
        logLine(Text(texts::Log129));

    // The body is read from the file, block by block, while it is sent.
    OutgoingMessage message;
    message.sender = spool.fromAddress;
    message.recipients = spool.recipients;
    message.headerLines = spool.headerLines;
    RewriteHeaders(message.headerLines, *CurrentOptions());
    message.bodyDevice = &file;
    message.bodyBegin = spool.bodyBegin;
    message.bodyEnd = spool.bodyEnd;

    // A signature due that cannot be made keeps the message waiting like a
    // failed lookup: mail that fails DMARC is worse than late mail.
    QString signText;
    const DkimResult signing = SignOutgoingMessage(message, *CurrentOptions(), Now().toSecsSinceEpoch(), &signText);
    if (signing != DkimResult::NotListed)
        logLine(signText);

    QStringList exchangers;
    QString lookupError;
    LookupFailure lookupFailure = LookupFailure::None;
    bool found = signing != DkimResult::Failed
        && LookUp(fromCp1252(spool.recipients.first()), Number, exchangers, lookupError, lookupFailure)
        && !exchangers.isEmpty();
    if (signing == DkimResult::Failed) {
        lookupError = signText;
        lookupFailure = LookupFailure::Temporary;
    }
    // Exchangers that lead back to this relay fail for good: a retry meets the same ones.
    const bool loop = found && !GuardAgainstSelfDelivery(exchangers, Number, &lookupError);
    found = found && !loop;
    if (found)
        deliverToExchangers(exchangers, message);
    else
        NoteDeliveryFailure(Number, lookupError);

    if (!m_delivered) {
        const bool temporary =
            found ? !m_permanentFailure : !loop && !IsPermanentLookupFailure(lookupFailure);
        if (DecideRetry(Number, temporary, [this](const QString &line) { logLine(line); }) == RetryDecision::Deferred) {
            Client.reset();
            GiveBackDeliverySlot();
            NoteDeliveryFinished(Number);
            SpoolFileDeferred();
            return;
        }
    }
    if (!m_delivered) {
        const OptionsSnapshot options = CurrentOptions();
        bool giveBack = false;
        QString failure;
        if (found) {
            if (spool.isNotice) {
                logLine(Text(texts::Log020));
            } else if (options->NoReturnMessages) {
                logLine(Text(texts::Log121));
            } else {
                logLine(Format(texts::Log016, {QString::number(options->MaxRetrys)}));
                giveBack = true;
                failure = m_lastFailure;
            }
        } else {
            if (options->NoReturnMessages) {
                logLine(Text(texts::Log121));
            } else if (spool.isNotice) {
                logLine(Text(texts::Log020));
            } else {
                // A signature that could not be made was logged with its reason; it is no DNS failure.
                if (signing != DkimResult::Failed)
                    logLine(Text(texts::Log012));
                giveBack = true;
                failure = lookupError;
            }
        }
        TheDesktop().errorBeep();
        file.close();
        if (giveBack)
            ReturnToSender(Number, spool.fromAddress, failure);
    }
    finish(m_delivered);
}

void SenderJob::deliverToExchangers(const QStringList &exchangers, const OutgoingMessage &message)
{
    QString heloName = message.sender.isEmpty() ? QString() : DomainOf(fromCp1252(message.sender));
    if (!CurrentOptions()->HeloName.isEmpty())
        heloName = CurrentOptions()->HeloName;
    for (const QString &exchanger : exchangers) {
        if (m_delivered)
            break;
        Client = NewClient();
        Client->HeloName = heloName;
        Client->Host = exchanger;
        ConfigureRoute(*Client, *CurrentOptions(), [this](const QString &line) { logLine(line); });
        for (int attempt = 1; !m_delivered && attempt <= CurrentOptions()->MaxRetrys;) {
            Client->Host = exchanger;
            logLine(Format(texts::Log013, {EscapeForLog(exchanger)}));
            Client->OnWorkBegin = [this] { logLine(Text(texts::Log010)); };
            Client->OnWork = [this](qint64 bytes) { workProgress(bytes); };
            bool failed = false;
            try {
                Client->openSession(CurrentOptions()->Timeout * 1000);
                Client->beginWork();
                Client->transferMessage(message);
            } catch (const SmtpFailure &failure) {
                QString text = failure.text();
                // An exchanger's reply text ends with CR LF; the client's own texts do not.
                const bool reply = text.endsWith(QLatin1String("\r\n"));
                if (reply)
                    text.chop(2);
                m_lastFailure = text;
                m_permanentFailure = m_permanentFailure || IsPermanentFailure(failure);
                NoteDeliveryFailure(Number, text);
                // A reply is logged as one line, whatever the exchanger put in it.
                logLine(Format(texts::Log014,
                               {reply ? EscapeForLog(QString(text).replace(QLatin1String("\r\n"), QLatin1String(" ")))
                                      : text}));
                failed = true;
            }
            try {
                Client->closeSession();
            } catch (const SmtpFailure &) {
                // QUIT is a courtesy: a peer gone after "." does not undo the delivery.
            }
            if (!failed) {
                m_delivered = true;
                logLine(Text(texts::Log015));
            } else if (attempt < CurrentOptions()->MaxRetrys) {
                ++attempt;
            } else {
                break;
            }
        }
    }
}

void SenderJob::finish(bool delivered)
{
    Client.reset();
    GiveBackDeliverySlot();
    if (delivered)
        QFile::remove(SpoolFilePath(Number));
    // Delivered or returned: the file's next-attempt record goes after it.
    if (!QFile::exists(SpoolFilePath(Number)))
        RemoveRetryFile(Number);
    // Only now may the queue window touch a file that stayed.
    NoteDeliveryFinished(Number);
    SpoolFileDone();
}

} // namespace qp
