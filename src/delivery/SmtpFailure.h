// The failure of one SMTP client operation, carrying the text that the sender
// job logs and may quote in a returned-mail notice. Thrown and caught inside
// delivery only; never crosses a subsystem boundary.
#pragma once
#include <QString>
#include <exception>

namespace qp {

class SmtpFailure : public std::exception {
public:
    enum class Kind {
        Other,         // judged by its reply code: 5xx permanent, the rest temporary
        LoginRefused,  // the server refused our login: a setting to fix, never a return
        Permanent,     // the client's own verdict that no attempt can succeed
        TooBig,        // larger than the server's announced SIZE limit: permanent
    };
    explicit SmtpFailure(QString text, int replyCode = 0, Kind kind = Kind::Other)
        : m_text(std::move(text)), m_replyCode(replyCode), m_kind(kind)
    {
    }
    const QString &text() const { return m_text; }
    // The reply's number when a reply was the failure; 0 for a socket or TLS failure.
    int replyCode() const { return m_replyCode; }
    Kind kind() const { return m_kind; }
    const char *what() const noexcept override { return "SMTP failure"; }

private:
    QString m_text;
    int m_replyCode = 0;
    Kind m_kind = Kind::Other;
};

// A TLS handshake that did not complete: an opportunistic client may fall back
// to cleartext on a new connection.
class TlsFailure : public SmtpFailure {
public:
    using SmtpFailure::SmtpFailure;
};

// An exchanger whose addresses include this program's own listener: no address
// of it is tried (RFC 5321 section 5.1), and it goes with every one after it.
class SelfDeliveryFailure : public SmtpFailure {
public:
    using SmtpFailure::SmtpFailure;
};

// The fixed failure texts of the client.
inline constexpr const char *kConnectTimedOut = "Connect timed out.";
inline constexpr const char *kClosedGracefully = "Connection Closed Gracefully.";
inline constexpr const char *kNotConnected = "Not Connected";
inline constexpr const char *kLineTooLong = "Max line length exceeded.";
// A silent peer: RFC 5321 section 4.5.3.2 time-outs.
inline constexpr const char *kReadTimedOut = "Read timed out.";
inline constexpr const char *kWriteTimedOut = "Write timed out.";

} // namespace qp
