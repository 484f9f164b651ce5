// What an exchanger offers in its EHLO reply (RFC 5321 section 4.1.1.1): the
// STARTTLS extension (RFC 3207), the AUTH mechanisms (RFC 4954), SIZE,
// 8BITMIME and SMTPUTF8, and the
// challenges of an AUTH exchange. Pure functions over reply bytes; any thread.
#pragma once
#include <QByteArray>
#include <QList>
#include <optional>

namespace qp {

struct EhloCapabilities {
    bool startTls = false;
    bool authPlain = false;
    bool authLogin = false;
    bool authXOAuth2 = false;      // the providers' bearer mechanism
    bool authOAuthBearer = false;  // RFC 7628
    bool eightBitMime = false;  // RFC 6152
    bool smtpUtf8 = false;      // RFC 6531
    bool size = false;          // RFC 1870: SIZE=<bytes> may go on MAIL FROM
    qint64 sizeLimit = 0;       // its announced limit; 0: none fixed

    // textLines: the reply lines from their fifth character on (the greeting
    // line first, which names the server and is not a keyword).
    static EhloCapabilities Parse(const QList<QByteArray> &textLines);
};

// The decoded challenge of a 334 reply's text; nothing when it is not base64.
std::optional<QByteArray> AuthChallenge(const QByteArray &text);

// The initial client responses of the bearer mechanisms, before base64.
// XOAUTH2: "user=" user ^A "auth=Bearer " token ^A ^A.
QByteArray XOAuth2Response(const QByteArray &user, const QByteArray &token);
// OAUTHBEARER (RFC 7628 section 3.1): the GS2 header with the user as authzid
// (',' and '=' escaped as RFC 5801 says), then host and port when known.
QByteArray OAuthBearerResponse(const QByteArray &user, const QByteArray &host, int port, const QByteArray &token);

} // namespace qp
