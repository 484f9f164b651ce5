// The transport's default: no TLS (a scripted peer that plays none).
#include "delivery/SmtpTransport.h"
#include "delivery/SmtpFailure.h"

namespace qp {

TlsSession SmtpTransport::startTls(const QString &, const QString &, int)
{
    throw TlsFailure(QStringLiteral("TLS handshake failed: not available"));
}

TlsSession SmtpTransport::startDaneTls(const QString &, const QList<TlsaRecord> &, int)
{
    throw TlsFailure(QStringLiteral("TLS handshake failed: not available"));
}

} // namespace qp
