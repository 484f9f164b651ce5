// MTA-STS policy files: written durably, read back through the safe open.
// Worker threads of the sender jobs.
#include "delivery/MtaStsCache.h"
#include "core/DurableFile.h"
#include "core/Options.h"
#include "core/SafeFile.h"
#include <QCryptographicHash>
#include <QDir>

namespace qp {
namespace {

// Three header lines and the policy as it came.
constexpr qsizetype kMaxFileBytes = kMtaStsMaxPolicyBytes + 1024;

QString CacheDir()
{
    return ProgramDir() + QStringLiteral("mta-sts/");
}

} // namespace

QString MtaStsCachePath(const QString &domain)
{
    // The domain is lowercased before hashing, so any case of it maps to the same 64-hex-digit
    // file name.
    const QByteArray digest =
        QCryptographicHash::hash(domain.toLower().toUtf8(), QCryptographicHash::Sha256).toHex();
    return CacheDir() + QString::fromLatin1(digest);
}

std::optional<CachedMtaSts> CachedMtaStsPolicy(const QString &domain, qint64 now)
{
    // Reading one byte past the limit lets an oversized file be told apart from one exactly at the
    // limit and refused rather than cut.
    const std::optional<QByteArray> bytes = ReadOwnSecretFile(MtaStsCachePath(domain), kMaxFileBytes + 1);
    if (!bytes || bytes->size() > kMaxFileBytes)
        return std::nullopt;
    // "domain=...\nid=...\nexpires=...\n\n" then the policy.
    const qsizetype bodyStart = bytes->indexOf("\n\n");
    if (bodyStart < 0)
        return std::nullopt;
    const QList<QByteArray> header = bytes->left(bodyStart).split('\n');
    // The domain line must match this domain, so a file that does not belong to this domain is not
    // used.
    if (header.size() != 3 || header[0] != "domain=" + domain.toLower().toUtf8() ||
        !header[1].startsWith("id=") || !header[2].startsWith("expires="))
        return std::nullopt;
    CachedMtaSts cached;
    cached.id = header[1].mid(3);
    bool ok = false;
    cached.expires = header[2].mid(8).toLongLong(&ok);
    // The stored id goes through the TXT record reader, so it obeys the same 1 to 32 letters and
    // digits as one from DNS.
    if (!ok || cached.expires <= now || !MtaStsRecordId("v=STSv1; id=" + cached.id))
        return std::nullopt;
    std::optional<MtaStsPolicy> policy = ParseMtaStsPolicy(bytes->mid(bodyStart + 2));
    // A file claiming more than the policy's own max_age is not believed.
    if (!policy || cached.expires > now + policy->maxAge + 1)
        return std::nullopt;
    cached.policy = *policy;
    return cached;
}

bool StoreMtaStsPolicy(const QString &domain, const QByteArray &id, const QByteArray &text, qint64 now,
                       QString *error)
{
    // The text is parsed again so that only a policy the parser accepts is written, and its
    // max_age sets the expiry.
    const std::optional<MtaStsPolicy> policy = ParseMtaStsPolicy(text, error);
    if (!policy)
        return false;
    if (!QDir().mkpath(CacheDir())) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(CacheDir());
        return false;
    }
    QFile::setPermissions(CacheDir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray bytes = "domain=" + domain.toLower().toUtf8() + "\nid=" + id +
                             "\nexpires=" + QByteArray::number(now + policy->maxAge) + "\n\n" + text;
    return DurableFile::writeWhole(MtaStsCachePath(domain), bytes, error);
}

} // namespace qp
