// The SMTP server dialogue without a socket: command table, state machine,
// AUTH LOGIN prompts and the DATA capture. Runs on its connection's thread.
#include "smtpd/SmtpSession.h"
#include "core/ActivityLog.h"
#include "core/Cp1252.h"
#include "core/TextHelpers.h"
#include "i18n/Translate.h"
#include "smtpd/AddressParser.h"
#include <array>
#include <exception>
#include <utility>

namespace qp {

namespace {

enum class Command {
    Auth,
    Help,
    Soml,
    Send,
    Saml,
    Vrfy,
    Expn,
    Turn,
    Rset,
    Data,
    Helo,
    Ehlo,
    Mail,
    Noop,
    Quit,
    Rcpt
};

struct CommandWord {
    const char *word;
    Command command;
};

// Tried in this order; the first word that matches wins.
constexpr std::array<CommandWord, 16> kCommands{{
    {"AUTH", Command::Auth},
    {"HELP", Command::Help},
    {"SOML", Command::Soml},
    {"SEND", Command::Send},
    {"SAML", Command::Saml},
    {"VRFY", Command::Vrfy},
    {"EXPN", Command::Expn},
    {"TURN", Command::Turn},
    {"RSET", Command::Rset},
    {"DATA", Command::Data},
    {"HELO", Command::Helo},
    {"EHLO", Command::Ehlo},
    {"MAIL", Command::Mail},
    {"NOOP", Command::Noop},
    {"QUIT", Command::Quit},
    {"RCPT", Command::Rcpt},
}};

QByteArray Reply(const char *code, const QByteArray &text)
{
    return QByteArray(code) + ' ' + text + "\r\n";
}

bool StartsWithNoCase(const QByteArray &line, QByteArrayView word)
{
    return line.size() >= word.size() && line.first(word.size()).compare(word, Qt::CaseInsensitive) == 0;
}

// The whole line is the word, or the word and one blank start it.
bool Matches(const QByteArray &line, QByteArrayView word, QByteArray *param)
{
    if (!StartsWithNoCase(line, word))
        return false;
    if (line.size() == word.size()) {
        param->clear();
        return true;
    }
    if (line[word.size()] != ' ')
        return false;
    *param = line.sliced(word.size() + 1);
    return true;
}

const QByteArray kOk = Reply("250", "Ok");
const QByteArray kSequenceError = Reply("503", {});
const QByteArray kAuthFailed = Reply("535", "Authentication Failed");
const QByteArray kMailParamError = "501 Parameter error! Example: mail from:<user@example.com>\r\n";
const QByteArray kRcptParamError = "501 Command parameter error! Example: rcpt to:<user@example.com>\r\n";

QByteArray NotUnderstood(const QByteArray &param)
{
    return Reply("500", "Syntax Error - Command not understood: " + param);
}

// A prompt answer: trimmed, not empty, and canonical Base64 (RFC 4648): padded
// to whole groups of four, with no stray bits, so it encodes back to itself.
bool DecodeAnswer(const QByteArray &line, QByteArray *decoded)
{
    const QByteArray answer = TrimBlanks(line);
    if (answer.isEmpty() || answer.size() % 4 != 0)
        return false;
    auto result = QByteArray::fromBase64Encoding(answer, QByteArray::AbortOnBase64DecodingErrors);
    if (!result || result.decoded.toBase64() != answer)
        return false;
    *decoded = *result;
    return true;
}

} // namespace

SmtpSession::SmtpSession(SessionHandlers &handlers, CaptureFactory captures, QString peer, QString local)
    : m_handlers(handlers), m_captures(std::move(captures)), m_peer(std::move(peer)),
      m_local(std::move(local))
{}

SmtpSession::~SmtpSession() = default;

QByteArray SmtpSession::greetingLine(const QString &greetingText)
{
    return Reply("220", toCp1252(greetingText));
}

void SmtpSession::abort()
{
    m_capture.reset();
    m_mode = Mode::Command;
}

SmtpSession::Output SmtpSession::handleLine(const QByteArray &line, bool crlf)
{
    try {
        switch (m_mode) {
        case Mode::Data:
            return captureLine(line, crlf);
        case Mode::AuthUser:
        case Mode::AuthPassword:
            return authAnswer(line);
        case Mode::Command:
            break;
        }
        if (line.isEmpty())
            return {};
        return command(line, crlf);
    } catch (const std::exception &) {
        // A handler failed (a spool file that cannot be written, ...): no reply.
        abort();
        return {{}, true};
    }
}

SmtpSession::Output SmtpSession::command(const QByteArray &line, bool crlf)
{
    QByteArray param;
    for (const CommandWord &entry : kCommands) {
        if (!Matches(line, entry.word, &param))
            continue;
        switch (entry.command) {
        case Command::Auth:
            return auth(param);
        case Command::Help:
        case Command::Soml:
        case Command::Send:
        case Command::Saml:
        case Command::Vrfy:
        case Command::Expn:
        case Command::Turn:
            return {NotUnderstood(param)};
        case Command::Rset:
            return rset();
        case Command::Data:
            return data(crlf);
        case Command::Helo:
            return helo(param, false);
        case Command::Ehlo:
            return helo(param, true);
        case Command::Mail:
            return mail(param);
        case Command::Noop:
            return {kOk};
        case Command::Quit:
            return {Reply("221", "Signing Off"), true};
        case Command::Rcpt:
            return rcpt(param);
        }
    }
    return {Reply("500", "Syntax Error")};
}

SmtpSession::Output SmtpSession::helo(const QByteArray &param, bool extended)
{
    if (m_state != SessionState::ssNone)
        return {kSequenceError};
    if (param.isEmpty())
        return {"501 Syntax Error in parameters or arguments\r\n"};
    m_heloSeen = true;
    m_state = SessionState::ssHelo;
    if (!extended)
        return {Reply("250", "Hello " + param)};
    m_ehloSeen = true;
    // RFC 6152 and RFC 6531: 8-bit bodies and UTF-8 addresses are taken as they come.
    return {"250-net\r\n250-AUTH LOGIN\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 HELP\r\n"};
}

SmtpSession::Output SmtpSession::mail(const QByteArray &param)
{
    if (!m_heloSeen)
        return {Reply("501", "Polite people say HELO")};
    m_mailFrom.clear();
    m_envelope = {};
    m_rcptList.clear();
    m_tooManyLogged = false;
    m_state = SessionState::ssHelo;
    if (param.first(qMin<qsizetype>(5, param.size())).toUpper() != "FROM:")
        return {kMailParamError};
    const QByteArray argument = TrimBlanks(QByteArrayView(param).sliced(5));
    const AddressAndParameters split = SplitParameters(argument);
    const auto address = ParseAddress(split.address);
    if (!address)
        return {{}, true};
    SpoolEnvelope envelope;
    envelope.sender = address->addressPart;
    // Parameters not announced (SIZE, AUTH, ...) are ignored as before.
    for (const QByteArray &parameter : split.parameters) {
        const QByteArray upper = parameter.toUpper();
        if (upper.startsWith("BODY=")) {
            if (upper != "BODY=7BIT" && upper != "BODY=8BITMIME")
                return {Reply("555", "Unsupported BODY type")};
            envelope.body = upper.sliced(5);
        } else if (upper == "SMTPUTF8") {
            envelope.smtpUtf8 = true;
        }
    }
    if (!m_handlers.commandMail(address->addressPart))
        return {Reply("550", {})};
    m_mailFrom = address->textForm;
    m_envelope = envelope;
    m_state = SessionState::ssMail;
    return {Reply("250", address->textForm + " Address Okay")};
}

SmtpSession::Output SmtpSession::rcpt(const QByteArray &param)
{
    if (m_state != SessionState::ssMail && m_state != SessionState::ssRcpt)
        return {kSequenceError};
    if (param.first(qMin<qsizetype>(3, param.size())).toUpper() != "TO:")
        return {kRcptParamError};
    const auto address = ParseAddress(TrimBlanks(QByteArrayView(param).sliced(3)));
    if (!address)
        return {{}, true};
    if (m_rcptList.size() >= kMaxRecipients) {
        // One log line per message, however many more the client sends.
        if (!std::exchange(m_tooManyLogged, true))
            AddLogLine(Format(texts::Log124, {EscapeForLog(fromCp1252(address->addressPart))}));
        return {Reply("452", "Too many recipients")};
    }
    const RcptVerdict verdict = m_handlers.commandRcpt(address->addressPart, m_peer, m_local);
    if (!TrimBlanks(verdict.errorReply).isEmpty())
        return {verdict.errorReply + "\r\n"};
    if (!verdict.accept)
        return {Reply("550", {})};
    // The envelope is the address itself: a display name would end up in the
    // domain the message is grouped and looked up by.
    m_rcptList.append(address->addressPart);
    m_state = SessionState::ssRcpt;
    return {Reply("250", address->textForm + " Address Okay")};
}

SmtpSession::Output SmtpSession::data(bool crlf)
{
    if (m_state != SessionState::ssRcpt)
        return {kSequenceError};
    m_lastLineCrLf = crlf;
    m_inHeader = true;
    m_receivedHeaders = 0;
    m_refusal = Refusal::None;
    const QByteArray start = Reply("354", "Start mail input; end with <CRLF>.<CRLF>");
    m_capture = m_captures ? m_captures() : nullptr;
    if (!m_capture)
        return {start, true};
    m_mode = Mode::Data;
    return {start};
}

SmtpSession::Output SmtpSession::captureLine(const QByteArray &line, bool crlf)
{
    // Only CR LF "." CR LF ends the message: a "." line after or before a bare
    // LF is data, so no other sequence can slip a command past the message.
    const bool afterCrLf = std::exchange(m_lastLineCrLf, crlf);
    if (line == "." && crlf && afterCrLf)
        return endOfData();
    if (m_inHeader) {
        if (line.isEmpty())
            m_inHeader = false;
        else if (StartsWithNoCase(line, "Received:") && ++m_receivedHeaders > kMaxReceivedHeaders
                 && m_refusal == Refusal::None)
            m_refusal = Refusal::TooManyHops;
    }
    if (m_refusal == Refusal::None && line.contains('\0'))
        m_refusal = Refusal::NulCharacter;
    // A message that will be refused is read to its end but not kept.
    if (m_refusal != Refusal::None)
        return {};
    // The client doubled a leading dot (RFC 5321 section 4.5.2); only ".." loses one.
    // A bare LF is a line end like CR LF and is stored as CR LF.
    const QByteArrayView stored =
        line.startsWith("..") ? QByteArrayView(line).sliced(1) : QByteArrayView(line);
    if (m_capture->write(stored.data(), stored.size()) != stored.size() || m_capture->write("\r\n", 2) != 2) {
        abort();
        return {{}, true};
    }
    return {};
}

SmtpSession::Output SmtpSession::endOfData()
{
    std::unique_ptr<QIODevice> capture = std::move(m_capture);
    m_mode = Mode::Command;
    if (m_refusal != Refusal::None) {
        // Refused before the spooler sees it: nothing of the message is kept.
        capture.reset();
        const bool loop = m_refusal == Refusal::TooManyHops;
        AddLogLine(loop ? Format(texts::Log123, {QString::number(m_receivedHeaders)}) : Text(texts::Log122));
        rset();
        return {Reply("554", loop ? "Transaction failed: too many Received headers (mail loop)"
                                  : "Transaction failed: NUL character in message")};
    }
    m_handlers.receiveRaw(*capture, m_rcptList, m_envelope, m_peer, m_local);
    capture.reset();
    m_state = SessionState::ssData;
    return {kOk};
}

SmtpSession::Output SmtpSession::rset()
{
    m_rcptList.clear();
    m_tooManyLogged = false;
    m_mailFrom.clear();
    m_envelope = {};
    m_state = (m_heloSeen || m_ehloSeen) ? SessionState::ssHelo : SessionState::ssNone;
    return {kOk};
}

SmtpSession::Output SmtpSession::auth(const QByteArray &param)
{
    if (!m_ehloSeen || param.isEmpty())
        return {NotUnderstood(param)};
    if (param.toUpper() == "LOGIN") {
        m_mode = Mode::AuthUser;
        return {Reply("334", QByteArray("Username:").toBase64())};
    }
    // Another mechanism, or LOGIN with an initial response: judged with empty credentials.
    m_handlers.checkUser({}, {});
    return {kAuthFailed};
}

SmtpSession::Output SmtpSession::authAnswer(const QByteArray &line)
{
    QByteArray decoded;
    if (!DecodeAnswer(line, &decoded)) {
        m_mode = Mode::Command;
        m_authUser.clear();
        return {kAuthFailed};
    }
    if (m_mode == Mode::AuthUser) {
        m_authUser = decoded;
        m_mode = Mode::AuthPassword;
        return {Reply("334", QByteArray("Password:").toBase64())};
    }
    m_mode = Mode::Command;
    const QByteArray user = std::exchange(m_authUser, {});
    // The check refuses in this program and no success reply is configured;
    // MAIL never asks for authentication anyway.
    m_handlers.checkUser(user, decoded);
    return {kAuthFailed};
}

} // namespace qp
