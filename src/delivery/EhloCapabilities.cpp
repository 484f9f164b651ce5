// EHLO keywords and AUTH challenges, read case-blind and bounded by the reply's
// own limits (the client keeps at most 100 lines of 16 KiB).
#include "delivery/EhloCapabilities.h"

namespace qp {

EhloCapabilities EhloCapabilities::Parse(const QList<QByteArray> &textLines)
{
    EhloCapabilities caps;
    for (qsizetype i = 1; i < textLines.size(); ++i) {
        const QList<QByteArray> words = textLines[i].simplified().toUpper().split(' ');
        if (words.isEmpty())
            continue;
        // STARTTLS counts only when it stands alone on its line.
        if (words.first() == "STARTTLS" && words.size() == 1) {
            caps.startTls = true;
        } else if (words.first() == "8BITMIME") {
            caps.eightBitMime = true;
        } else if (words.first() == "SMTPUTF8") {
            caps.smtpUtf8 = true;
        } else if (words.first() == "SIZE") {
            caps.size = true;
            bool ok = false;
            const qint64 limit = words.size() > 1 ? words[1].toLongLong(&ok) : 0;
            // SIZE with a missing, invalid or zero number still sets size, with sizeLimit 0. "SIZE
            // 35882577" gives a limit of 35882577.
            caps.sizeLimit = ok && limit > 0 ? limit : 0;
        } else if (words.first() == "AUTH" || words.first() == "AUTH=LOGIN") {
            // "AUTH=LOGIN" is the old form some servers still send beside "AUTH LOGIN".
            if (words.first() == "AUTH=LOGIN")
                caps.authLogin = true;
            for (qsizetype w = 1; w < words.size(); ++w) {
                caps.authPlain = caps.authPlain || words[w] == "PLAIN";
                caps.authLogin = caps.authLogin || words[w] == "LOGIN";
                caps.authXOAuth2 = caps.authXOAuth2 || words[w] == "XOAUTH2";
                caps.authOAuthBearer = caps.authOAuthBearer || words[w] == "OAUTHBEARER";
            }
        }
    }
    return caps;
}

std::optional<QByteArray> AuthChallenge(const QByteArray &text)
{
    // Aborting on bad characters turns a challenge that is not valid base64 into nullopt rather
    // than partly decoded bytes.
    const auto decoded = QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

QByteArray XOAuth2Response(const QByteArray &user, const QByteArray &token)
{
    // The fields are separated by 0x01, and the response ends with two of them.
    return "user=" + user + "\x01" "auth=Bearer " + token + "\x01\x01";
}

QByteArray OAuthBearerResponse(const QByteArray &user, const QByteArray &host, int port, const QByteArray &token)
{
    QByteArray saslName = user;
    // '=' is escaped before ',' so the '=' of "=2C" is not escaped again. For example, "a,b=c"
    // becomes "a=2Cb=3Dc".
    saslName.replace('=', "=3D").replace(',', "=2C");
    QByteArray out = "n,a=" + saslName + ",\x01";
    // The host and port fields are left out when the host is empty or the port is not positive.
    if (!host.isEmpty())
        out += "host=" + host + '\x01';
    if (port > 0)
        out += "port=" + QByteArray::number(port) + '\x01';
    return out + "auth=Bearer " + token + "\x01\x01";
}

} // namespace qp
