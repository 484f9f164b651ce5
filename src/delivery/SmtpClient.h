// The SMTP client dialogue with one mail exchanger: OpenSession (greeting,
// EHLO then HELO), TransferMessage (RSET, MAIL, RCPT, DATA, lines, "."),
// CloseSession (QUIT without waiting). Socket-free: it talks to an SmtpTransport.
// Created, used and destroyed by one sender job on its worker thread.
#pragma once
#include "delivery/EhloCapabilities.h"
#include "delivery/OutgoingMessage.h"
#include "delivery/SmtpTransport.h"
#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <functional>
#include <initializer_list>
#include <memory>

namespace qp {

// How long the client waits for a silent peer (RFC 5321 section 4.5.3.2).
struct SmtpTimeouts {
    int greetingMs = 5 * 60 * 1000;
    int commandMs = 5 * 60 * 1000;   // replies to EHLO, HELO, RSET, MAIL, RCPT
    int dataMs = 2 * 60 * 1000;      // reply to DATA
    int blockMs = 3 * 60 * 1000;     // each block written
    int finalDotMs = 10 * 60 * 1000; // reply to the final "."
};

struct SmtpReply {
    int code = 0;                  // 0 when the reply carries no number
    QList<QByteArray> textLines;   // the reply lines from their fifth character on
};

class SmtpClient {
public:
    static constexpr qsizetype kMaxReplyLine = 16384;
    // What a reply keeps of its lines (trimmed, code included): a longer reply
    // is still read to its last line, but only its first lines within both
    // bounds are kept, so a peer that never ends its reply cannot fill memory.
    static constexpr qsizetype kMaxReplyLines = 100;
    static constexpr qsizetype kMaxReplyBytes = 64 * 1024;

    explicit SmtpClient(std::unique_ptr<SmtpTransport> transport, SmtpTimeouts timeouts = {});
    ~SmtpClient();

    QString Host;
    quint16 Port = 25;
    QString HeloName;  // empty: FallbackHeloName of the machine's name and the local address
    // TLS (RFC 3207): Off as before; Opportunistic takes STARTTLS when offered
    // and falls back once to cleartext when its handshake fails; Required fails
    // without it; Implicit starts TLS before the greeting (port 465).
    enum class TlsPolicy { Off, Opportunistic, Required, Implicit };
    TlsPolicy Tls = TlsPolicy::Off;
    bool VerifyCertificate = false;  // the certificate must verify for Host
    QList<TlsaRecord> Tlsa;          // set: DANE, these records of Host decide the check instead
    QString User, Password;          // AUTH PLAIN or LOGIN (RFC 4954), over TLS only
    // Set: User logs in with this OAuth 2.0 access token instead of Password,
    // by AUTH OAUTHBEARER (RFC 7628) when announced, else AUTH XOAUTH2.
    QByteArray BearerToken;
    QString SetupError;              // set: every openSession fails with this text
    int GreetingLimitMs = 0;         // set: the greeting is awaited at most this long
    std::function<void()> OnNoGreeting;  // the greeting did not come in time
    std::function<void(const TlsSession &)> OnTls;
    std::function<void(const QString &failure)> OnTlsFallback;
    std::function<void()> OnWorkBegin;
    std::function<void(qint64 bytesSoFar)> OnWork;

    // Every operation throws SmtpFailure; the caller still calls closeSession().
    void openSession(int limitMs);
    void transferMessage(const OutgoingMessage &message);
    void closeSession();
    int sendCommand(const QByteArray &line, std::initializer_list<int> accepted, int timeoutMs);
    const SmtpReply &readReply(int timeoutMs);

    // Write progress: the level only rises, so OnWorkBegin fires once per client.
    void beginWork();
    int workLevel() const { return m_workLevel; }
    qint64 workCount() const { return m_workCount; }
    const SmtpReply &lastReply() const { return m_reply; }
    // What the server announced in its last EHLO reply.
    const EhloCapabilities &capabilities() const { return m_caps; }
    // Recipients the last transferMessage left out because the server refused
    // them for good (5xx to RCPT); the others were delivered.
    struct RefusedRecipient {
        QByteArray address;
        QString reply;  // the reply's text lines, each followed by CR LF
    };
    const QList<RefusedRecipient> &refusedRecipients() const { return m_refused; }

    // AUTH replies that mean "this login is not accepted" (RFC 4954 section 6):
    // a setting to fix, not a reason to give the message up.
    static bool IsLoginRefusal(int replyCode);
    // Any address byte above 127 needs SMTPUTF8 (RFC 6531).
    static bool NeedsSmtpUtf8(const OutgoingMessage &message);

    // The failure text of a reply: its text lines, each followed by CR LF.
    static QString ReplyText(const SmtpReply &reply);
    static int ReplyCode(const QByteArray &firstLine);

private:
    void closeQuietly();
    void greetAndUpgrade();
    void ehlo();
    void upgrade(bool beforeGreeting);
    void authenticate();
    void authenticateBearer(const QByteArray &user);
    void writeLine(const QByteArray &line, int timeoutMs);
    QByteArray readLine(const QDeadlineTimer &deadline, bool &hasRead);

    std::unique_ptr<SmtpTransport> m_transport;
    SmtpTimeouts m_timeouts;
    SmtpReply m_reply;
    QByteArray m_input;
    EhloCapabilities m_caps;
    QList<RefusedRecipient> m_refused;
    bool m_tlsActive = false;
    bool m_cleartextOnly = false;  // this exchanger's handshake failed once
    int m_workLevel = 0;
    qint64 m_workCount = 0;
};

} // namespace qp
