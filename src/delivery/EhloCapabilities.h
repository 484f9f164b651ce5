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

} // namespace qp
