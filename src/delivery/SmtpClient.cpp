// SMTP client dialogue over a transport. Worker thread of one sender job.
#include "delivery/SmtpClient.h"
#include "core/Cp1252.h"
#include "delivery/HeloName.h"
#include "delivery/SmtpFailure.h"
#include "i18n/Translate.h"
#include <QDeadlineTimer>
#include <QHostInfo>
#include <algorithm>

namespace qp {
namespace {

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

QByteArray TrimLine(const QByteArray &line)
{
    qsizetype begin = 0, end = line.size();
    while (begin < end && IsBlankOrControl(line[begin]))
        ++begin;
    while (end > begin && IsBlankOrControl(line[end - 1]))
        --end;
    return line.mid(begin, end - begin);
}

int Remaining(const QDeadlineTimer &deadline)
{
    return int(std::max<qint64>(0, deadline.remainingTime()));
}

} // namespace

SmtpClient::SmtpClient(std::unique_ptr<SmtpTransport> transport, SmtpTimeouts timeouts)
    : m_transport(std::move(transport)), m_timeouts(timeouts)
{
}

SmtpClient::~SmtpClient()
{
    if (m_transport)
        m_transport->close();
}

void SmtpClient::beginWork()
{
    if (++m_workLevel == 1) {
        m_workCount = 0;
        if (OnWorkBegin)
            OnWorkBegin();
    }
}

// The line and CR LF as one unit, handed to the socket write by write; every
// accepted write is a work step.
void SmtpClient::writeLine(const QByteArray &line, int timeoutMs)
{
    const QByteArray bytes = line + "\r\n";
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 n = m_transport->writeSome(bytes.constData() + done, bytes.size() - done, timeoutMs);
        done += n;
        if (m_workLevel >= 1) {
            m_workCount += n;
            if (OnWork)
                OnWork(m_workCount);
        }
    }
}

// One line up to LF, its CR before the LF dropped. The time limit holds for
// the whole reply, not for each read: a reply's first read is always made (the
// transport waits at most the time left), each further one only while time is
// left, so a peer that never stops sending times out like a silent one.
QByteArray SmtpClient::readLine(const QDeadlineTimer &deadline, bool &hasRead)
{
    for (;;) {
        const qsizetype lf = m_input.indexOf('\n');
        if (lf >= 0) {
            QByteArray line = m_input.left(lf);
            m_input.remove(0, lf + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.size() > kMaxReplyLine)
                throw SmtpFailure(QString::fromLatin1(kLineTooLong));
            return line;
        }
        // One byte of room for the CR that may stand before the LF.
        if (m_input.size() > kMaxReplyLine + 1)
            throw SmtpFailure(QString::fromLatin1(kLineTooLong));
        if (hasRead && deadline.hasExpired())
            throw SmtpFailure(QString::fromLatin1(kReadTimedOut));
        hasRead = true;
        m_input += m_transport->readSome(Remaining(deadline));
    }
}

int SmtpClient::ReplyCode(const QByteArray &firstLine)
{
    QByteArray code = TrimLine(firstLine.left(4));
    if (code.size() == 4 && code.endsWith('-'))
        code.chop(1);
    bool ok = false;
    const int value = code.toInt(&ok, 10);
    return ok ? value : 0;
}

const SmtpReply &SmtpClient::readReply(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    bool hasRead = false;
    QList<QByteArray> lines;
    QByteArray line;
    do
        line = TrimLine(readLine(deadline, hasRead));
    while (line.isEmpty());
    lines.append(line);
    if (line.size() > 3 && line[3] == '-') {
        const QByteArray endMark = line.left(3) + ' ';
        qsizetype keptBytes = line.size();
        bool keeping = true;
        for (;;) {
            line = TrimLine(readLine(deadline, hasRead));
            if (line.isEmpty())
                continue;
            // Past either bound, lines are read and dropped up to the one ending the reply.
            keeping = keeping && lines.size() < kMaxReplyLines && keptBytes + line.size() <= kMaxReplyBytes;
            if (keeping) {
                lines.append(line);
                keptBytes += line.size();
            }
            if (line.size() < 4 || line.left(4).compare(endMark, Qt::CaseInsensitive) == 0)
                break;
        }
    }
    m_reply.code = ReplyCode(lines.first());
    m_reply.textLines.clear();
    for (const QByteArray &l : lines)
        m_reply.textLines.append(l.mid(4));
    return m_reply;
}

QString SmtpClient::ReplyText(const SmtpReply &reply)
{
    QString text;
    for (const QByteArray &line : reply.textLines)
        text += fromCp1252(line) + QStringLiteral("\r\n");
    return text;
}

int SmtpClient::sendCommand(const QByteArray &line, std::initializer_list<int> accepted, int timeoutMs)
{
    writeLine(line, m_timeouts.blockMs);
    const SmtpReply &reply = readReply(timeoutMs);
    if (accepted.size() > 0 && std::find(accepted.begin(), accepted.end(), reply.code) == accepted.end())
        throw SmtpFailure(ReplyText(reply), reply.code);
    return reply.code;
}

void SmtpClient::openSession(int limitMs)
{
    const QString address =
        Host.compare(QLatin1String("LOCALHOST"), Qt::CaseInsensitive) == 0 ? QStringLiteral("127.0.0.1") : Host;
    if (!SetupError.isEmpty())
        throw SmtpFailure(SetupError);
    for (;;) {
        m_input.clear();
        m_tlsActive = false;
        m_transport->connectTo(address, Port, limitMs);
        try {
            greetAndUpgrade();
            return;
        } catch (const TlsFailure &failure) {
            // A refused STARTTLS leaves a clean dialogue; mid-handshake there is no way to say QUIT.
            if (failure.replyCode() != 0)
                closeQuietly();
            else
                m_transport->close();
            // RFC 7435: an opportunistic client tries once more in cleartext.
            if (Tls != TlsPolicy::Opportunistic || m_cleartextOnly)
                throw;
            m_cleartextOnly = true;
            if (OnTlsFallback)
                OnTlsFallback(failure.text());
        } catch (const SmtpFailure &) {
            closeQuietly();
            throw;
        }
    }
}

void SmtpClient::closeQuietly()
{
    try {
        closeSession();
    } catch (const SmtpFailure &) {
        // The first failure is the one reported.
    }
}

void SmtpClient::greetAndUpgrade()
{
    if (Tls == TlsPolicy::Implicit)
        upgrade(true);
    const int greetingMs =
        GreetingLimitMs > 0 ? std::min(GreetingLimitMs, m_timeouts.greetingMs) : m_timeouts.greetingMs;
    SmtpReply greeting;
    try {
        greeting = readReply(greetingMs);
    } catch (const SmtpFailure &failure) {
        if (failure.text() == QLatin1String(kReadTimedOut) && OnNoGreeting)
            OnNoGreeting();
        throw;
    }
    if (greeting.code != 220)
        throw SmtpFailure(ReplyText(greeting), greeting.code);
    ehlo();
    if ((Tls == TlsPolicy::Opportunistic && !m_cleartextOnly) || Tls == TlsPolicy::Required) {
        if (m_caps.startTls) {
            try {
                sendCommand("STARTTLS", {220}, m_timeouts.commandMs);
            } catch (const SmtpFailure &refused) {
                // A refused STARTTLS is a failed upgrade like a failed handshake.
                throw TlsFailure(refused.text(), refused.replyCode());
            }
            upgrade(false);
            ehlo();  // RFC 3207 section 4.2: what was learnt before TLS is forgotten
        } else if (Tls == TlsPolicy::Required) {
            throw SmtpFailure(Text(texts::Log136));
        }
    }
    if (!User.isEmpty())
        authenticate();
}

void SmtpClient::ehlo()
{
    const QString name =
        HeloName.isEmpty() ? FallbackHeloName(QHostInfo::localHostName(), m_transport->localAddress()) : HeloName;
    const QByteArray nameBytes = toCp1252(name);
    m_caps = EhloCapabilities{};
    if (sendCommand("EHLO " + nameBytes, {}, m_timeouts.commandMs) == 250)
        m_caps = EhloCapabilities::Parse(m_reply.textLines);
    else
        sendCommand("HELO " + nameBytes, {250}, m_timeouts.commandMs);
}

void SmtpClient::upgrade(bool beforeGreeting)
{
    // Bytes sent before the handshake are never read as protected (RFC 3207 section 6).
    if (!beforeGreeting && !m_input.isEmpty())
        throw TlsFailure(QStringLiteral("TLS handshake failed: data after STARTTLS reply"));
    const TlsSession session = Tlsa.isEmpty()
        ? m_transport->startTls(VerifyCertificate ? Host : QString(), Host, m_timeouts.commandMs)
        : m_transport->startDaneTls(Host, Tlsa, m_timeouts.commandMs);
    m_tlsActive = true;
    if (OnTls)
        OnTls(session);
}

bool SmtpClient::IsLoginRefusal(int replyCode)
{
    return replyCode == 454 || replyCode == 530 || replyCode == 534 || replyCode == 535 || replyCode == 538;
}

bool SmtpClient::NeedsSmtpUtf8(const OutgoingMessage &message)
{
    const auto eightBit = [](const QByteArray &address) {
        return std::any_of(address.begin(), address.end(), [](char c) { return static_cast<unsigned char>(c) > 127; });
    };
    return eightBit(message.sender) || std::any_of(message.recipients.begin(), message.recipients.end(), eightBit);
}

void SmtpClient::authenticate()
{
    if (!m_tlsActive)
        throw SmtpFailure(Text(texts::Log139));
    const QByteArray user = User.toUtf8();
    const QByteArray password = Password.toUtf8();
    try {
        if (!BearerToken.isEmpty()) {
            authenticateBearer(user);
        } else if (m_caps.authPlain) {
            const QByteArray token = (QByteArray(1, '\0') + user + '\0' + password).toBase64();
            sendCommand("AUTH PLAIN " + token, {235}, m_timeouts.commandMs);
        } else if (m_caps.authLogin) {
            sendCommand("AUTH LOGIN", {334}, m_timeouts.commandMs);
            sendCommand(user.toBase64(), {334}, m_timeouts.commandMs);
            sendCommand(password.toBase64(), {235}, m_timeouts.commandMs);
        } else {
            throw SmtpFailure(Text(texts::Log138));
        }
    } catch (const SmtpFailure &failure) {
        if (!IsLoginRefusal(failure.replyCode()))
            throw;
        throw SmtpFailure(failure.text(), failure.replyCode(), SmtpFailure::Kind::LoginRefused);
    }
}

// A refused bearer gets a 334 whose text is a base64 JSON status (RFC 7628
// section 3.2.2); the client ends the exchange as the mechanism says (a lone
// %x01 for OAUTHBEARER, an empty line for XOAUTH2) and the server's final
// reply, a refusal, is the failure.
void SmtpClient::authenticateBearer(const QByteArray &user)
{
    // A control character would end a field of the SASL string early.
    const auto hasControl = [](const QByteArray &bytes) {
        return std::any_of(bytes.begin(), bytes.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    };
    const QByteArray host = toCp1252(Host);
    if (hasControl(user) || hasControl(host) || hasControl(BearerToken))
        throw SmtpFailure(Text(texts::Log465));
    const bool oauthBearer = m_caps.authOAuthBearer;
    const QByteArray response = oauthBearer ? OAuthBearerResponse(user, host, Port, BearerToken)
                                            : XOAuth2Response(user, BearerToken);
    const QByteArray mechanism = oauthBearer ? "OAUTHBEARER " : "XOAUTH2 ";
    int code = 0;
    try {
        code = sendCommand("AUTH " + mechanism + response.toBase64(), {235, 334}, m_timeouts.commandMs);
    } catch (const SmtpFailure &refused) {
        // 504: XOAUTH2 tried unannounced and unknown there. A setting to fix,
        // like a refused login, never a reason to return the message.
        if (refused.replyCode() != 504)
            throw;
        throw SmtpFailure(refused.text(), refused.replyCode(), SmtpFailure::Kind::LoginRefused);
    }
    if (code == 235)
        return;
    sendCommand(oauthBearer ? QByteArray("AQ==") : QByteArray(), {235}, m_timeouts.commandMs);
}

void SmtpClient::transferMessage(const OutgoingMessage &message)
{
    m_refused.clear();
    const bool utf8 = NeedsSmtpUtf8(message);
    // Refused here, before a byte of the message goes: no later attempt and no
    // other exchanger of the domain would take it either.
    if (utf8 && !m_caps.smtpUtf8)
        throw SmtpFailure(Format(texts::Log181, {Host}), 0, SmtpFailure::Kind::Permanent);
    const qint64 size = message.transmissionSize();
    if (m_caps.sizeLimit > 0 && size > m_caps.sizeLimit)
        throw SmtpFailure(Format(texts::Log182, {QString::number(size), Host, QString::number(m_caps.sizeLimit)}),
                          0, SmtpFailure::Kind::TooBig);

    QByteArray mailFrom = "MAIL FROM:<" + message.sender + '>';
    if (m_caps.size)
        mailFrom += " SIZE=" + QByteArray::number(size);
    if (message.eightBit && m_caps.eightBitMime)
        mailFrom += " BODY=8BITMIME";
    if ((utf8 || message.smtpUtf8) && m_caps.smtpUtf8)
        mailFrom += " SMTPUTF8";
    sendCommand("RSET", {}, m_timeouts.commandMs);
    sendCommand(mailFrom, {250}, m_timeouts.commandMs);
    // A recipient refused for good is left out and the others still get the
    // message; any other refusal ends the operation, to be tried again whole.
    int accepted = 0;
    SmtpFailure lastRefusal(QString{});
    for (const QByteArray &recipient : message.recipients) {
        try {
            sendCommand("RCPT TO:<" + recipient + '>', {250, 251}, m_timeouts.commandMs);
            ++accepted;
        } catch (const SmtpFailure &refusal) {
            if (refusal.replyCode() < 500 || refusal.replyCode() > 599)
                throw;
            m_refused.append({recipient, refusal.text()});
            lastRefusal = refusal;
        }
    }
    if (accepted == 0)
        throw lastRefusal;
    sendCommand("DATA", {354}, m_timeouts.dataMs);
    for (const QByteArray &line : message.headerLines)
        writeLine(line, m_timeouts.blockMs);
    writeLine(QByteArray(), m_timeouts.blockMs);
    LineReader body = message.bodyLines();
    QByteArrayView line;
    while (body.next(line))
        writeLine(line.toByteArray(), m_timeouts.blockMs);
    sendCommand(".", {250}, m_timeouts.finalDotMs);
}

void SmtpClient::closeSession()
{
    if (!m_transport->isOpen()) {
        m_transport->close();
        return;
    }
    try {
        writeLine("QUIT", m_timeouts.blockMs);
    } catch (const SmtpFailure &) {
        m_transport->close();
        throw;
    }
    m_transport->close();
}

} // namespace qp
