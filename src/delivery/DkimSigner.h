// DKIM signing of an outgoing message (relaxed/relaxed, rsa-sha256 or
// ed25519-sha256). The body hash is taken in a first streaming pass over the
// spool file, so the signature can be placed first and memory stays flat.
// Runs on the sender job's worker thread.
#pragma once
#include "core/Options.h"
#include "delivery/DkimKey.h"
#include "delivery/OutgoingMessage.h"
#include <QByteArray>
#include <QList>

namespace qp {

// The header fields signed, in this order when present; From is signed once
// more than it appears, so that no From can be added after signing.
inline constexpr const char *kDkimSignedFields[] = {
    "From",         "To",           "Cc",
    "Subject",      "Date",         "Message-ID",
    "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};

// The base64 SHA-256 of the relaxed body, read line by line from the message.
QByteArray DkimBodyHash(const OutgoingMessage &message);

struct DkimParameters {
    QByteArray domain;   // d=
    QByteArray selector; // s=
    qint64 time = 0;     // t=, seconds since the epoch
};
// The DKIM-Signature header lines (folded, continuation lines start with a tab)
// for these header lines (as on the wire) and body hash; empty when OpenSSL fails.
QList<QByteArray> DkimSignatureLines(const QList<QByteArray> &headerLines, const QByteArray &bodyHash,
                                     const DkimParameters &parameters, EVP_PKEY *key);

// The listed domain a message's From address belongs to; empty when none is.
QByteArray DkimSigningDomain(const QList<QByteArray> &headerLines, const QStringList &domains);

enum class DkimResult { NotListed, Signed, Failed };
// Signs the message when its From domain is listed in options.DKIMDomains: the
// signature goes first in message.headerLines. Failed: *text is the log line
// (key file and reason), and the message must wait. Signed: *text says how.
DkimResult SignOutgoingMessage(OutgoingMessage &message, const TOpciones &options, qint64 now, QString *text);

} // namespace qp
