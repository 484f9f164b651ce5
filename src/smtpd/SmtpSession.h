// The SMTP server dialogue without a socket: it takes one received line at a
// time and gives back the reply bytes and whether the connection must close.
// One object per connection, used only on that connection's thread.
#pragma once
#include "queue/SpoolFile.h"
#include <QByteArray>
#include <QByteArrayList>
#include <QIODevice>
#include <QString>
#include <functional>
#include <memory>

namespace qp {

enum class SessionState { ssNone, ssHelo, ssMail, ssRcpt, ssData };

struct RcptVerdict {
    bool accept = false;
    QByteArray errorReply; // a whole reply line, code included; empty when none
};

// The four points at which the dialogue consults the rest of the program.
// Any of them may throw std::exception: the session then ends without a reply.
class SessionHandlers {
public:
    virtual ~SessionHandlers() = default;
    virtual bool checkUser(const QByteArray &user, const QByteArray &password) = 0;
    virtual bool commandMail(const QByteArray &address) = 0;
    virtual RcptVerdict commandRcpt(const QByteArray &address, const QString &peer, const QString &local) = 0;
    // message: open, readable and seekable, positioned at the end of the data;
    // envelope: the client's MAIL FROM address and parameters.
    virtual void receiveRaw(QIODevice &message, QByteArrayList &rcptList, const SpoolEnvelope &envelope,
                            const QString &peer, const QString &local) = 0;
};

// Gives an open read-write device for one DATA capture, or nullptr when none
// can be made. The device is deleted (and with it any temporary file) when the
// capture ends.
using CaptureFactory = std::function<std::unique_ptr<QIODevice>()>;

// Lines longer than this (without their line end) end the session.
inline constexpr qsizetype kMaxLineLength = 16384;
// Recipients kept per message (RFC 5321 section 4.5.3.1.10 asks for at least 100).
inline constexpr qsizetype kMaxRecipients = 1000;
// A message arriving with more Received headers than this is refused as a
// mail loop (RFC 5321 section 6.3).
inline constexpr int kMaxReceivedHeaders = 50;

class SmtpSession {
public:
    struct Output {
        QByteArray replies; // whole reply lines, each ending with CR LF
        bool close = false; // close the connection once the replies are sent
    };

    SmtpSession(SessionHandlers &handlers, CaptureFactory captures, QString peer, QString local);
    ~SmtpSession();

    static QByteArray greetingLine(const QString &greetingText);
    // One received line, its LF and the one CR before it already removed;
    // crlf: whether that CR was there. Only CR LF "." CR LF ends a message.
    Output handleLine(const QByteArray &line, bool crlf = true);
    // The connection ended or sent a line that was too long: a message being
    // captured is dropped.
    void abort();

    SessionState state() const { return m_state; }
    bool heloSeen() const { return m_heloSeen; }
    bool ehloSeen() const { return m_ehloSeen; }
    const QByteArray &mailFrom() const { return m_mailFrom; }
    const SpoolEnvelope &envelope() const { return m_envelope; }
    const QByteArrayList &rcptList() const { return m_rcptList; }
    bool capturing() const { return m_mode == Mode::Data; }

private:
    enum class Mode { Command, AuthUser, AuthPassword, Data };

    Output command(const QByteArray &line, bool crlf);
    Output helo(const QByteArray &param, bool extended);
    Output mail(const QByteArray &param);
    Output rcpt(const QByteArray &param);
    Output data(bool crlf);
    Output rset();
    Output auth(const QByteArray &param);
    Output authAnswer(const QByteArray &line);
    Output captureLine(const QByteArray &line, bool crlf);
    Output endOfData();
    // Why a message being captured will be refused at its end.
    enum class Refusal { None, NulCharacter, TooManyHops };

    SessionHandlers &m_handlers;
    CaptureFactory m_captures;
    QString m_peer;
    QString m_local;
    Mode m_mode = Mode::Command;
    SessionState m_state = SessionState::ssNone;
    bool m_heloSeen = false;
    bool m_ehloSeen = false;
    QByteArray m_mailFrom;
    SpoolEnvelope m_envelope;
    QByteArrayList m_rcptList;
    QByteArray m_authUser;
    std::unique_ptr<QIODevice> m_capture;
    bool m_lastLineCrLf = true; // the line before the one being read ended with CR LF
    bool m_inHeader = true;     // no empty line seen yet in this message
    int m_receivedHeaders = 0;
    bool m_tooManyLogged = false; // the recipient limit was logged for this message
    Refusal m_refusal = Refusal::None;
};

} // namespace qp
