// Reading, making and publishing DKIM keys with OpenSSL 3.
#include "delivery/DkimKey.h"
#include "core/SafeFile.h"
#include "i18n/Translate.h"
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qp {
namespace {

// Keys are capped at 64 KiB. ReadDkimKey asks for one byte more, so a file of 65537 bytes reads in
// full and is then refused as too large, instead of being cut short and parsed.
constexpr qsizetype kMaxKeyFile = 64 * 1024;

// The deleter lets a unique_ptr free the BIO on every return path of ReadDkimKey and MakeDkimKey.
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};

// No pass phrase is ever asked for: an encrypted key is not a usable key.
int NoPassphrase(char *, int, int, void *)
{
    // The PEM reader gets no pass phrase from this callback. An encrypted key then yields no key,
    // and ReadDkimKey reports it as unusable.
    return 0;
}

bool UsableKey(EVP_PKEY *key)
{
    // Ed25519 keys have a fixed size and are always accepted. RSA keys need at least 1024 bits,
    // and any other key type is refused.
    if (EVP_PKEY_is_a(key, "ED25519"))
        return true;
    return EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bits(key) >= 1024;
}

} // namespace

void PkeyFree::operator()(EVP_PKEY *key) const
{
    EVP_PKEY_free(key);
}

PrivateKey ReadDkimKey(const QString &path, QString *reason)
{
    // errno is set in advance because an empty path never calls ReadOwnSecretFile. It must still
    // be reported with the not-found text.
    errno = ENOENT;
    // One byte more than a key may have, to tell a file that is too large.
    std::optional<QByteArray> read = path.isEmpty() ? std::nullopt : ReadOwnSecretFile(path, kMaxKeyFile + 1);
    // ENOENT maps to Log301, and ELOOP, EINVAL or EPERM map to Log303. Any other errno falls to
    // Log302.
    if (!read) {
        *reason = Text(errno == ENOENT                                       ? texts::Log301
                       : errno == ELOOP || errno == EINVAL || errno == EPERM ? texts::Log303
                                                                             : texts::Log302);
        return nullptr;
    }
    QByteArray &bytes = *read;
    const qsizetype size = bytes.size();
    // An oversized file gets no BIO. The key then stays null and it is refused with Log304, like a
    // file that does not parse.
    std::unique_ptr<BIO, BioFree> bio(size > kMaxKeyFile ? nullptr
                                                         : BIO_new_mem_buf(bytes.constData(), int(size)));
    PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
    // The key bytes are wiped on both the success and failure paths, before the buffer is
    // released.
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    if (!key || !UsableKey(key.get())) {
        *reason = Text(texts::Log304);
        return nullptr;
    }
    return key;
}

QByteArray DkimAlgorithm(EVP_PKEY *key)
{
    // Anything that is not Ed25519 is named rsa-sha256. This relies on ReadDkimKey having refused
    // other key types.
    return EVP_PKEY_is_a(key, "ED25519") ? "ed25519-sha256" : "rsa-sha256";
}

QByteArray DkimRecordText(EVP_PKEY *key)
{
    QByteArray publicKey;
    if (EVP_PKEY_is_a(key, "ED25519")) {
        // An Ed25519 record holds the bare 32-byte key (RFC 8463 section 4).
        size_t length = 0;
        // The first call, with a null buffer, only reports the length. The second call fills the
        // resized array.
        EVP_PKEY_get_raw_public_key(key, nullptr, &length);
        publicKey.resize(qsizetype(length));
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(publicKey.data()), &length);
        return "v=DKIM1; k=ed25519; p=" + publicKey.toBase64();
    }
    // A negative length from i2d_PUBKEY becomes an empty array through qMax. The second call
    // advances its pointer argument, so a copy of the data pointer is passed.
    const int length = i2d_PUBKEY(key, nullptr);
    publicKey.resize(qMax(length, 0));
    auto *out = reinterpret_cast<unsigned char *>(publicKey.data());
    i2d_PUBKEY(key, &out);
    return "v=DKIM1; k=rsa; p=" + publicKey.toBase64();
}

QString DkimRecordLine(const QString &selector, const QString &domain, const QByteArray &recordText)
{
    QStringList strings;
    // The text is cut every 255 characters. For example, a 410-character text becomes two quoted
    // strings of 255 and 155 characters.
    for (qsizetype at = 0; at < recordText.size(); at += 255)
        strings << u'"' + QString::fromLatin1(recordText.mid(at, 255)) + u'"';
    return selector + QStringLiteral("._domainkey.") + domain + QStringLiteral(" TXT ") + strings.join(u' ');
}

PrivateKey MakeDkimKey(const QString &path, DkimKeyType type, QString *error)
{
    // RSA keys are made with 2048 bits; Ed25519 takes no size.
    PrivateKey key(type == DkimKeyType::Rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!key || !bio ||
        !PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
        *error = QStringLiteral("OpenSSL");
        return nullptr;
    }
    char *pem = nullptr;
    const long pemSize = BIO_get_mem_data(bio.get(), &pem);
    const int fd = path.isEmpty() ? -1 : CreateNewFile(path, O_WRONLY);
    if (fd < 0) {
        *error = path.isEmpty() ? Text(texts::Log301) : QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    bool written = WriteAll(fd, QByteArray::fromRawData(pem, qsizetype(pemSize)));
    // errno is kept before fsync and close, which can overwrite it.
    const int savedErrno = errno;
    // The file counts as written only when fsync also succeeds.
    written = ::fsync(fd) == 0 && written;
    ::close(fd);
    // A partly written file is removed, so the path stays free for a new attempt.
    if (!written) {
        ::unlink(QFile::encodeName(path).constData());
        *error = QString::fromLocal8Bit(std::strerror(savedErrno));
        return nullptr;
    }
    return key;
}

} // namespace qp
