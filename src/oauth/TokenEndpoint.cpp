// Token endpoint requests over the HTTPS sender. Worker threads.
#include "oauth/TokenEndpoint.h"

namespace qp {

QByteArray FormBody(const QList<std::pair<QByteArray, QString>> &fields)
{
    QByteArray body;
    // Fields are joined with '&' in the order given. Names go in as they are; values are encoded
    // as UTF-8 and then percent-encoded. {"scope", "a b"} becomes "scope=a%20b".
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += name + '=' + value.toUtf8().toPercentEncoding();
    }
    return body;
}

QList<std::pair<QByteArray, QString>> ClientFields(const TAccount &account)
{
    QList<std::pair<QByteArray, QString>> fields{{"client_id", account.OAuthClientID.trimmed()}};
    // The secret is trimmed, so a secret of only spaces counts as absent and no client_secret is
    // sent.
    if (!account.OAuthClientSecret.trimmed().isEmpty())
        fields.append({"client_secret", account.OAuthClientSecret.trimmed()});
    return fields;
}

TokenReply AskTokenEndpoint(const HttpsSender &send, const QUrl &url, const QByteArray &formBody, int limitMs)
{
    HttpsRequest request;
    request.url = url;
    request.formBody = formBody;
    // A limit of zero or less still gives the request 1 ms.
    request.timeoutMs = std::max(1, limitMs);
    request.maxBytes = kMaxTokenReplyBytes;
    const HttpsReply reply = send(request);
    TokenReply out;
    if (!reply.error.isEmpty()) {
        out.problem = reply.error;
        return out;
    }
    // Only 400 and 401 bodies are read as OAuth errors. For any other status, status is recorded
    // so that the device flow can tell a reply from no reply (status 0).
    if (reply.status != 200 && reply.status != 400 && reply.status != 401) {
        out.problem = QStringLiteral("HTTP status %1").arg(reply.status);
        out.status = reply.status;
        return out;
    }
    out = ParseTokenReply(reply.body);
    // A token that arrives with a 400 or 401 is discarded.
    if (out.kind == TokenReply::Kind::Token && reply.status != 200) {
        out = TokenReply{};
        out.problem = QStringLiteral("a token came with HTTP status %1").arg(reply.status);
    } else if (out.kind == TokenReply::Kind::Invalid) {
        // The status goes in front of the parse problem, as in "HTTP status 200, the reply is not
        // a JSON object".
        out.problem = QStringLiteral("HTTP status %1, %2").arg(reply.status).arg(out.problem);
    }
    out.status = reply.status;
    return out;
}

} // namespace qp
