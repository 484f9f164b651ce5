// The sender job, step by step, with every log line. Worker thread of the
// delivery pool; the job owns its file, message, client and exchanger list.
#include "delivery/SenderJob.h"
#include "core/ActivityLog.h"
#include "core/Clock.h"
#include "core/Cp1252.h"
#include "core/DurableFile.h"
#include "core/Desktop.h"
#include "core/Options.h"
#include "core/SendingAccounts.h"
#include "core/TextHelpers.h"
#include "core/ThreadPools.h"
#include "delivery/DeliveryOutcome.h"
#include "delivery/DeliveryRoute.h"
#include "delivery/DkimSigner.h"
#include "delivery/ExchangerAddresses.h"
#include "delivery/ExchangerSecurity.h"
#include "delivery/HeaderRewriter.h"
#include "delivery/HeloName.h"
#include "delivery/LoopGuard.h"
#include "delivery/ReturnNotice.h"
#include "delivery/SmtpFailure.h"
#include "delivery/SocketTransport.h"
#include "delivery/SpoolMessage.h"
#include "dns/DnsServers.h"
#include "dns/ExchangerCache.h"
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
// One thread for every slot there can be, all started at once (see ThreadPools.h):
// a job that holds a slot never waits for a thread, and no delivery starts one.
QThreadPool &DeliveryPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        FixPoolThreads(*p, kMaxDeliverySlots);
        return p;
    }();
    return *pool;
}

// log: the job's lines about the addresses of a name (Happy Eyeballs).
std::unique_ptr<SmtpClient> NewClient(const std::function<void(const QString &)> &log)
{
    QMutexLocker locker(&g_seamLock);
    std::unique_ptr<SmtpTransport> transport = g_transportFactory
        ? g_transportFactory()
        : std::make_unique<SocketTransport>(DeliveryConnectHooks(log));
    auto client = std::make_unique<SmtpClient>(std::move(transport), g_timeouts);
    client->Port = g_port;
    return client;
}

bool LookUp(const std::optional<TAccount> &account, const QString &address, int n, QStringList &exchangers,
            QString &errorText, LookupFailure &failure)
{
    ExchangerLookup lookup;
    {
        QMutexLocker locker(&g_seamLock);
        lookup = g_lookup;
    }
    failure = LookupFailure::Temporary;
    if (AccountRoute(account, exchangers))
        return true;
    return lookup ? lookup(address, n, exchangers, errorText)
                  : LookUpExchangers(address, n, exchangers, errorText, &failure);
}

// A hand-edited HeloName that is no usable name is logged once per value, not
// once per message.
void LogIgnoredHeloName(const QString &name)
{
    static QMutex lock;
    static QString logged;
    {
        QMutexLocker locker(&lock);
        if (logged == name)
            return;
        logged = name;
    }
    AddLogLine(Format(texts::Log188, {EscapeForLog(name)}));
}

// The recipients refused for good, one line each: "address: reply".
QString RefusalText(const QList<SmtpClient::RefusedRecipient> &refused)
{
    QStringList lines;
    for (const SmtpClient::RefusedRecipient &recipient : refused)
        lines.append(fromCp1252(recipient.address) + QStringLiteral(": ") + recipient.reply.trimmed());
    return lines.join(QStringLiteral("\r\n"));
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

void StartDeliveryThreads()
{
    DeliveryPool();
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
    // The client's MAIL FROM is the envelope; only a file written before it was
    // kept falls back to the From header.
    if (!spool.envelope && spool.fromRefused)
        logLine(Text(texts::Log129));

    // The body is read from the file, block by block, while it is sent.
    OutgoingMessage message;
    message.sender = spool.sender();
    message.recipients = spool.recipients;
    message.headerLines = spool.headerLines;
    RewriteHeaders(message.headerLines, *CurrentOptions());
    message.bodyDevice = &file;
    message.bodyBegin = spool.bodyBegin;
    message.bodyEnd = spool.bodyEnd;
    message.eightBit = spool.eightBit || (spool.envelope && spool.envelope->body == "8BITMIME");
    message.smtpUtf8 = spool.envelope && spool.envelope->smtpUtf8;
    // A notice's sender is the address it goes back to: it leaves by that address's account.
    m_account = AccountForSender(*CurrentOptions(), fromCp1252(message.sender));

    // A signature due that cannot be made keeps the message waiting like a
    // failed lookup: mail that fails DMARC is worse than late mail.
    QString signText;
    const DkimResult signing = SignOutgoingMessage(message, *CurrentOptions(), Now().toSecsSinceEpoch(), &signText);
    if (signing != DkimResult::NotListed)
        logLine(signText);

    QStringList exchangers;
    QString lookupError;
    LookupFailure lookupFailure = LookupFailure::None;
    const QString recipient = fromCp1252(spool.recipients.first());
    bool found = signing != DkimResult::Failed
        && LookUp(m_account, recipient, Number, exchangers, lookupError, lookupFailure) && !exchangers.isEmpty();
    if (signing == DkimResult::Failed) {
        lookupError = signText;
        lookupFailure = LookupFailure::Temporary;
    }
    // Exchangers that lead back to this relay fail for good: a retry meets the same ones.
    bool loop = found && !GuardAgainstSelfDelivery(exchangers, Number, &lookupError, exchangerPort());
    found = found && !loop;
    if (found && !m_account) {
        // MTA-STS of the recipient domain: which exchangers may be used.
        const LogLine log = [this](const QString &line) { logLine(line); };
        m_security = DomainSecurityFor(DomainOf(recipient), log);
        QString refusal;
        if (!FilterExchangers(m_security, exchangers, &refusal, log))
            noteFailure(SmtpFailure(refusal));
    }
    if (found) {
        deliverToExchangers(exchangers, message);
        // The first exchanger's addresses led back here: the same as above.
        if (m_selfDelivery) {
            found = false;
            loop = true;
            lookupError = m_lastFailure;
        } else if (!m_delivered && !m_permanentFailure && !m_account) {
            // Every exchanger failed: the next attempt asks DNS again instead of
            // trusting today's cached list until midnight.
            DropExchangerCache(DomainOf(recipient));
        }
    }
    if (!found)
        NoteDeliveryFailure(Number, lookupError);

    const OptionsSnapshot options = CurrentOptions();
    if (!m_delivered) {
        const bool temporary = m_loginRefused
            || (found ? !m_permanentFailure : !loop && !IsPermanentLookupFailure(lookupFailure));
        const RetryDecision decision =
            DecideRetry(Number, temporary, [this](const QString &line) { logLine(line); }, !m_loginRefused);
        if (m_loginRefused)
            recordLoginRefusal();
        if (decision == RetryDecision::Deferred) {
            Client.reset();
            GiveBackDeliverySlot();
            NoteDeliveryFinished(Number);
            SpoolFileDeferred();
            return;
        }
        // A refused login is a setting to fix: the message is never returned for it.
        if (m_loginRefused) {
            logLine(Text(spool.isNotice ? texts::Log020 : texts::Log121));
            TheDesktop().errorBeep();
            finish(false);
            return;
        }
    }
    if (m_delivered && !m_refused.isEmpty()) {
        // Delivered to the others; the recipients refused for good go back to the sender.
        const QString failure = RefusalText(m_refused);
        for (const SmtpClient::RefusedRecipient &refused : m_refused)
            logLine(Format(texts::Log184, {EscapeForLog(fromCp1252(refused.address))}));
        file.close();
        if (message.sender.isEmpty())
            logLine(Text(texts::Log180));
        else if (!spool.isNotice && !options->NoReturnMessages)
            ReturnToSender(Number, message.sender, failure);
    }
    if (!m_delivered) {
        bool giveBack = false;
        QString failure;
        if (found) {
            if (spool.isNotice) {
                logLine(Text(texts::Log020));
            } else if (options->NoReturnMessages) {
                logLine(Text(texts::Log121));
            } else {
                // A permanent refusal was not repeated: no "retried n times".
                logLine(m_permanentFailure ? Text(texts::Log185)
                                           : Format(texts::Log016, {QString::number(options->MaxRetrys)}));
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
        if (giveBack && message.sender.isEmpty()) {
            dropWithoutNotice();
            return;
        }
        if (giveBack)
            ReturnToSender(Number, message.sender, failure, m_sizeRefusal);
    }
    finish(m_delivered);
}

void SenderJob::dropWithoutNotice()
{
    // RFC 5321 section 4.5.5: a message with the null reverse path gets no notice.
    logLine(Text(texts::Log180));
    QFile::remove(SpoolFilePath(Number));
    SyncDirectory(QueueDir());
    finish(false);
}

void SenderJob::recordLoginRefusal()
{
    if (!m_login || !m_loginRefusedHere)
        return;
    const std::optional<RetryState> state = ReadRetryState(Number);
    const bool firstTime = LoginRefused(*m_login, state ? state->nextAttempt : 0, m_lastFailure);
    m_loginTry = false;
    if (!firstTime)
        return;
    const QString notice = m_signInNeeded
        ? Format(texts::Log430, {EscapeForLog(AccountLabel(*m_account)), m_lastFailure})
        : Format(texts::Log187, {m_login->host, m_login->user});
    SetStatusNote(notice);
    TheDesktop().trayMessage(QStringLiteral("quickPost"), notice);
}

void SenderJob::noteFailure(const SmtpFailure &failure)
{
    QString text = failure.text();
    // An exchanger's reply text ends with CR LF; the client's own texts do not.
    const bool reply = text.endsWith(QLatin1String("\r\n"));
    if (reply)
        text.chop(2);
    // TLS that a policy demands and did not get: named with the policy, and
    // temporary whatever the reply to STARTTLS was (the policy may change).
    if (!m_tlsRequirement.isEmpty()
        && (dynamic_cast<const TlsFailure *>(&failure) || text == Text(texts::Log136))) {
        text = Format(texts::Log410, {m_tlsRequirement, reply ? ReplyForLog(text) : text});
        m_lastFailure = text;
        NoteDeliveryFailure(Number, text);
        logLine(Format(texts::Log014, {text}));
        return;
    }
    m_lastFailure = text;
    NoteDeliveryFailure(Number, text);
    // A reply is logged as one line, whatever the exchanger put in it.
    logLine(Format(texts::Log014, {reply ? ReplyForLog(text) : text}));
    switch (failure.kind()) {
    case SmtpFailure::Kind::LoginRefused:
        m_loginRefused = true;
        m_loginRefusedHere = true;
        logLine(Format(texts::Log183, {EscapeForLog(Client->Host), EscapeForLog(Client->User), ReplyForLog(text)}));
        break;
    case SmtpFailure::Kind::TooBig:
        m_sizeRefusal = true;
        m_permanentFailure = true;
        break;
    case SmtpFailure::Kind::Permanent:
        m_permanentFailure = true;
        break;
    case SmtpFailure::Kind::Other:
        m_permanentFailure = IsPermanentFailure(failure);
        // RFC 1870 section 6: 552 with 5.3.4 is a message too big for the server.
        m_sizeRefusal = failure.replyCode() == 552 && text.startsWith(QLatin1String("5.3.4"));
        break;
    }
}

bool SenderJob::attempt(const OutgoingMessage &message)
{
    bool failed = false;
    try {
        Client->openSession(CurrentOptions()->Timeout * 1000);
        if (m_login) {
            // The note of this account's refusal goes; another account's stays.
            if (LoginAccepted(*m_login))
                SetStatusNote({});
            m_loginTry = false;
        }
        Client->beginWork();
        Client->transferMessage(message);
    } catch (const SelfDeliveryFailure &) {
        throw;
    } catch (const SmtpFailure &failure) {
        noteFailure(failure);
        failed = true;
    }
    try {
        Client->closeSession();
    } catch (const SmtpFailure &) {
        // QUIT is a courtesy: a peer gone after "." does not undo the delivery.
    }
    return !failed;
}

void SenderJob::deliverToExchangers(const QStringList &exchangers, const OutgoingMessage &message)
{
    const OptionsSnapshot options = CurrentOptions();
    const HeloChoice helo = ChooseHeloName(options->HeloName, message.sender);
    if (helo.configuredIgnored)
        LogIgnoredHeloName(options->HeloName);
    for (qsizetype index = 0; index < exchangers.size(); ++index) {
        if (m_delivered || m_permanentFailure || m_loginRefused)
            break;
        const QString &exchanger = exchangers[index];
        Client = NewClient([this](const QString &line) { logLine(line); });
        Client->HeloName = helo.name;
        Client->Host = exchanger;
        const auto log = [this](const QString &line) { logLine(line); };
        QString secret;
        ConfigureRoute(*Client, *CurrentOptions(), m_account, log, &secret);
        if (!m_account) {
            const QString refusal = SecureExchanger(*Client, m_security, *options, log, &m_tlsRequirement);
            if (!refusal.isEmpty()) {
                noteFailure(SmtpFailure(refusal));
                continue;
            }
        }
        if (m_account && !Client->User.isEmpty()) {
            m_login = MakeAccountLogin(Client->Host, Client->Port, Client->User, secret);
            QString reply;
            if (!MayLogIn(*m_login, Now().toSecsSinceEpoch(), &m_loginTry, &reply)) {
                // Another file's login was refused: no new try before the next step.
                m_loginRefused = true;
                m_lastFailure = reply;
                NoteDeliveryFailure(Number, reply);
                logLine(Format(texts::Log186, {EscapeForLog(Client->Host)}));
                break;
            }
            QString tokenError;
            if (m_account->Auth == QLatin1String("oauth2") && Client->SetupError.isEmpty()
                && TakeAccessToken(*Client, *m_account, secret, log, &tokenError)
                    == AccessToken::Outcome::SignInNeeded) {
                // Like a refused login: the account's mail waits until the user signs in again.
                m_loginRefused = m_loginRefusedHere = m_signInNeeded = true;
                m_lastFailure = EscapeForLog(tokenError);
                NoteDeliveryFailure(Number, m_lastFailure);
                logLine(Format(texts::Log430, {EscapeForLog(AccountLabel(*m_account)), m_lastFailure}));
                break;
            }
        }
        for (int attempt = 1; !m_delivered && attempt <= CurrentOptions()->MaxRetrys;) {
            Client->Host = exchanger;
            logLine(Format(texts::Log013, {EscapeForLog(exchanger)}));
            Client->OnWorkBegin = [this] { logLine(Text(texts::Log010)); };
            Client->OnWork = [this](qint64 bytes) { workProgress(bytes); };
            bool delivered = false;
            try {
                delivered = this->attempt(message);
            } catch (const SelfDeliveryFailure &) {
                // An address of this exchanger is this program: none of them was
                // tried, and it goes with every exchanger after it.
                m_selfDelivery = !LogSelfExchanger(exchangers, index, Number, &m_lastFailure);
                return;
            }
            if (delivered) {
                m_delivered = true;
                m_refused = Client->refusedRecipients();
                logLine(Text(texts::Log015));
            } else if (m_permanentFailure || m_loginRefused) {
                // RFC 5321 section 4.2.1: a 5yz reply is not repeated, here or elsewhere.
                break;
            } else if (attempt < CurrentOptions()->MaxRetrys) {
                ++attempt;
            } else {
                break;
            }
        }
        if (m_loginTry && !m_loginRefused) {
            EndLoginTry(*m_login);
            m_loginTry = false;
        }
    }
    if (!m_delivered && m_permanentFailure && !Client->refusedRecipients().isEmpty()) {
        // Every recipient refused: the notice names each with its reply.
        m_lastFailure = RefusalText(Client->refusedRecipients());
    }
}

quint16 SenderJob::exchangerPort() const
{
    if (m_account)
        return quint16(m_account->Port);
    QMutexLocker locker(&g_seamLock);
    return g_port;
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
