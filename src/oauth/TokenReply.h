// The JSON replies of an OAuth 2.0 authorization server: the token endpoint's
// (RFC 6749 sections 5.1 and 5.2) and the device authorization endpoint's
// (RFC 8628 section 3.2). Strict: every member has its one JSON type, tokens
// are printable ASCII of bounded length, the whole reply is bounded. Pure
// functions over the reply's bytes; any thread.
#pragma once
#include <QByteArray>
#include <QString>

namespace qp {

struct TokenReply {
    enum class Kind {
        Token,   // accessToken holds a Bearer token
        Error,   // the server's error code in error
        Invalid, // not a reply this client can use: problem says why
    };
    Kind kind = Kind::Invalid;
    QByteArray accessToken;
    qint64 expiresIn = -1;    // seconds; -1: the server did not say
    QByteArray refreshToken;  // set when the server issued one
    QString error;            // RFC 6749 section 5.2 error code
    QString errorDescription; // printable ASCII only, bounded
    QString problem;          // never holds a token
    int status = 0;           // the HTTP status it came with (AskTokenEndpoint); 0: no reply came
};

struct DeviceReply {
    bool ok = false;
    QByteArray deviceCode;
    QString userCode;
    QString verificationUri;
    QString verificationUriComplete; // may be empty
    qint64 expiresIn = 0;            // seconds
    qint64 interval = 5;             // seconds between polls
    QString problem;
};

inline constexpr qsizetype kMaxTokenReplyBytes = 64 * 1024;
inline constexpr qsizetype kMaxTokenBytes = 16 * 1024;

TokenReply ParseTokenReply(const QByteArray &body);
DeviceReply ParseDeviceReply(const QByteArray &body);

} // namespace qp
