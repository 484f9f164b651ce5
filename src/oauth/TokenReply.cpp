// Token and device authorization replies, read with QJsonDocument and checked
// member by member. Any thread.
#include "oauth/TokenReply.h"
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <optional>

namespace qp {
namespace {

// A token goes into SASL strings and form bodies: visible ASCII only, so it
// can neither end a field (%x01) nor a line.
bool IsTokenText(const QByteArray &text)
{
    // Only bytes 0x21 to 0x7e pass. A space, a control byte or any byte of 0x7f or above fails,
    // whether char is signed or not.
    return !text.isEmpty() && text.size() <= kMaxTokenBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// RFC 6749 section 5.2: error codes and descriptions are printable ASCII
// (%x20-21 / %x23-5B / %x5D-7E); anything else is dropped, not shown.
bool IsErrorText(const QString &text, qsizetype maxChars)
{
    // Empty text passes here, so callers check emptiness themselves where it matters (error,
    // user_code).
    return text.size() <= maxChars && std::all_of(text.begin(), text.end(), [](QChar c) {
               return c.unicode() >= 0x20 && c.unicode() <= 0x7e && c != u'"' && c != u'\\';
           });
}

std::optional<QJsonObject> ParseObject(const QByteArray &body, QString &problem)
{
    // The size is checked before parsing, so an oversized body is never parsed.
    if (body.size() > kMaxTokenReplyBytes) {
        problem = QStringLiteral("the reply is longer than %1 bytes").arg(kMaxTokenReplyBytes);
        return std::nullopt;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // A body that fails to parse, or a JSON array or scalar, is refused alike.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        problem = QStringLiteral("the reply is not a JSON object");
        return std::nullopt;
    }
    return document.object();
}

// A string member: absent is allowed (nothing), another type is not.
std::optional<QString> StringMember(const QJsonObject &object, const char *name, bool &wrongType)
{
    const QJsonValue value = object.value(QLatin1String(name));
    // Only an absent member counts as absent. "x": null is defined, so it sets wrongType.
    if (value.isUndefined())
        return std::nullopt;
    if (!value.isString()) {
        wrongType = true;
        return std::nullopt;
    }
    return value.toString();
}

// A count of seconds: a non-negative whole JSON number. A string of digits is
// taken too, as some servers still send expires_in that way.
std::optional<qint64> SecondsMember(const QJsonObject &object, const char *name, bool &wrongType)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (value.isUndefined())
        return std::nullopt;
    // Ten years in seconds is the largest count accepted.
    constexpr qint64 kMaxSeconds = 10LL * 365 * 24 * 3600;
    if (value.isDouble()) {
        const double d = value.toDouble();
        // 3600 is accepted; 3599.5, -1 and anything above ten years are refused.
        if (d >= 0 && d <= double(kMaxSeconds) && std::floor(d) == d)
            return qint64(d);
    } else if (value.isString()) {
        const QString text = value.toString();
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        // Requiring a first character that is a digit refuses "+60", " 60" and "-5". The
        // 12-character limit keeps the text short; "3600" gives 3600.
        if (ok && !text.isEmpty() && text.size() <= 12 && text.front().isDigit() && n <= kMaxSeconds)
            return n;
    }
    // Any other JSON type, or a number out of range or not whole, counts as a wrong type.
    wrongType = true;
    return std::nullopt;
}

TokenReply Invalid(const QString &problem)
{
    TokenReply out;
    out.problem = problem;
    return out;
}

} // namespace

TokenReply ParseTokenReply(const QByteArray &body)
{
    QString problem;
    const std::optional<QJsonObject> object = ParseObject(body, problem);
    if (!object)
        return Invalid(problem);
    bool wrongType = false;
    const auto error = StringMember(*object, "error", wrongType);
    // An error member of any type makes this an error reply, and any access_token in it is
    // ignored. An error member that is not a usable code makes the reply Invalid.
    if (error || wrongType) {
        if (wrongType || error->isEmpty() || !IsErrorText(*error, 100))
            return Invalid(QStringLiteral("the reply's error member is not an error code"));
        TokenReply out;
        out.kind = TokenReply::Kind::Error;
        out.error = *error;
        // A description that is not a string or not printable is dropped, and the error code is
        // kept. A description holding a newline is therefore not shown.
        const auto description = StringMember(*object, "error_description", wrongType);
        if (description && IsErrorText(*description, 500))
            out.errorDescription = *description;
        return out;
    }
    const auto accessToken = StringMember(*object, "access_token", wrongType);
    const auto tokenType = StringMember(*object, "token_type", wrongType);
    // Every member is read before wrongType is tested, so a wrong type in any of the four fails
    // the reply.
    const auto expiresIn = SecondsMember(*object, "expires_in", wrongType);
    const auto refreshToken = StringMember(*object, "refresh_token", wrongType);
    if (wrongType)
        return Invalid(QStringLiteral("a member of the reply has the wrong type"));
    if (!accessToken)
        return Invalid(QStringLiteral("the reply has no access token"));
    // RFC 6749 section 5.1: token_type is required and case-insensitive.
    if (!tokenType || tokenType->compare(QLatin1String("bearer"), Qt::CaseInsensitive) != 0)
        return Invalid(QStringLiteral("the token is not a Bearer token"));
    TokenReply out;
    out.accessToken = accessToken->toLatin1();
    // Comparing sizes checks that the conversion kept one byte per character. IsTokenText then
    // refuses, for example, a token containing a space.
    if (!IsTokenText(out.accessToken) || accessToken->size() != out.accessToken.size())
        return Invalid(QStringLiteral("the access token has characters a token cannot have"));
    if (refreshToken) {
        out.refreshToken = refreshToken->toLatin1();
        if (!IsTokenText(out.refreshToken) || refreshToken->size() != out.refreshToken.size())
            return Invalid(QStringLiteral("the refresh token has characters a token cannot have"));
    }
    out.kind = TokenReply::Kind::Token;
    // -1 means the server stated no lifetime; TokenCache then keeps the token only for the
    // deliveries waiting at that moment.
    out.expiresIn = expiresIn.value_or(-1);
    return out;
}

DeviceReply ParseDeviceReply(const QByteArray &body)
{
    DeviceReply out;
    const std::optional<QJsonObject> object = ParseObject(body, out.problem);
    if (!object)
        return out;
    bool wrongType = false;
    const auto deviceCode = StringMember(*object, "device_code", wrongType);
    const auto userCode = StringMember(*object, "user_code", wrongType);
    auto uri = StringMember(*object, "verification_uri", wrongType);
    // Google names the member verification_url.
    if (!uri && !wrongType)
        uri = StringMember(*object, "verification_url", wrongType);
    const auto complete = StringMember(*object, "verification_uri_complete", wrongType);
    const auto expiresIn = SecondsMember(*object, "expires_in", wrongType);
    const auto interval = SecondsMember(*object, "interval", wrongType);
    if (wrongType) {
        out.problem = QStringLiteral("a member of the reply has the wrong type");
        return out;
    }
    // verification_uri_complete and interval are optional; the other four members are required.
    if (!deviceCode || !userCode || !uri || !expiresIn) {
        out.problem = QStringLiteral("the reply lacks a device code, user code, address or lifetime");
        return out;
    }
    const auto isWebAddress = [](const QString &text) {
        const QUrl url(text, QUrl::StrictMode);
        // An address must be at most 2000 printable characters, a valid http or https URL and have
        // a host.
        return text.size() <= 2000 && IsErrorText(text, 2000) && url.isValid() && !url.host().isEmpty() &&
               (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
    };
    out.deviceCode = deviceCode->toLatin1();
    // The user code must be non-empty, printable and at most 64 characters.
    if (!IsTokenText(out.deviceCode) || deviceCode->size() != out.deviceCode.size() || userCode->isEmpty() ||
        !IsErrorText(*userCode, 64) || !isWebAddress(*uri) || (complete && !isWebAddress(*complete))) {
        out.problem = QStringLiteral("the reply's codes or addresses are not usable");
        return out;
    }
    out.userCode = *userCode;
    out.verificationUri = *uri;
    out.verificationUriComplete = complete.value_or(QString());
    out.expiresIn = *expiresIn;
    // interval is kept between 1 and 300 seconds and defaults to 5. A stated 0 becomes 1, and 900
    // becomes 300.
    out.interval = interval ? std::clamp<qint64>(*interval, 1, 300) : 5;
    out.ok = true;
    return out;
}

} // namespace qp
