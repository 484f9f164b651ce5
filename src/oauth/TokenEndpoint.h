// One request to an OAuth 2.0 endpoint: the form body (RFC 6749 appendix B)
// POSTed over verified HTTPS, the JSON reply read strictly. Worker threads:
// blocks up to the limit.
#pragma once
#include "core/HttpsRequest.h"
#include "core/Options.h"
#include "oauth/TokenReply.h"
#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <utility>

namespace qp {

// How HTTPS requests are made: SendHttpsRequest, or a test's own.
using HttpsSender = std::function<HttpsReply(const HttpsRequest &)>;

// application/x-www-form-urlencoded: every byte outside the unreserved set
// percent-encoded, so a '+' or '&' in a token stays itself.
QByteArray FormBody(const QList<std::pair<QByteArray, QString>> &fields);

// How the account's client names itself to the authorization server: its
// client_id, and the client_secret where the provider wants one for installed
// applications (RFC 6749 section 2.3.1, in the body).
QList<std::pair<QByteArray, QString>> ClientFields(const TAccount &account);

// The reply of a token endpoint: a token only from a 200, an error code from
// a 400 or 401 (RFC 6749 section 5.2); anything else is Invalid and says what
// came (no reply, another status, a body that is not a reply).
TokenReply AskTokenEndpoint(const HttpsSender &send, const QUrl &url, const QByteArray &formBody,
                            int limitMs);

} // namespace qp
