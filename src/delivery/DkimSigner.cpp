// Building and signing the DKIM-Signature header.
#include "delivery/DkimSigner.h"
#include "core/TextHelpers.h"
#include "delivery/DkimCanonical.h"
#include "delivery/FromAddress.h"
#include "delivery/SmtpFailure.h"
#include "i18n/Translate.h"
#include <QCryptographicHash>
#include <QDir>
#include <algorithm>
#include <openssl/evp.h>

namespace qp {
namespace {

constexpr qsizetype kFoldWidth = 76;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// A DNS name of letters, digits, hyphens and dots: nothing that could change
// the header it is written into.
bool IsPlainDnsName(QByteArrayView name)
{
    if (name.isEmpty() || name.size() > 253 || name.startsWith('.') || name.endsWith('.') ||
        name.contains(".."))
        return false;
    for (char c : name)
        if (!(QChar::isLetterOrNumber(uchar(c)) && uchar(c) < 128) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

// The names for h=: each signed field as often as it appears, but at most
// kMaxInstances times (the lowest ones), and From once more. The bound keeps a
// header of thousands of To lines from making a huge signature or a long loop.
QList<QByteArray> SignedNames(const QList<QByteArray> &fields)
{
    constexpr qsizetype kMaxInstances = 8;
    QList<QByteArray> names;
    for (const char *wanted : kDkimSignedFields) {
        qsizetype count = 0;
        for (const QByteArray &field : fields)
            count += FieldName(field).compare(QByteArrayView(wanted), Qt::CaseInsensitive) == 0 ? 1 : 0;
        for (qsizetype i = 0; i < std::min(count, kMaxInstances); ++i)
            names << QByteArray(wanted).toLower();
    }
    names << "from";
    return names;
}

// The relaxed fields named by h=, each name taking the lowest field of that name
// not taken yet; a name with none left adds nothing.
QByteArray CanonicalSignedFields(const QList<QByteArray> &fields, const QList<QByteArray> &names)
{
    QList<bool> taken(fields.size(), false);
    QByteArray data;
    for (const QByteArray &name : names) {
        for (qsizetype i = fields.size() - 1; i >= 0; --i) {
            if (!taken[i] && FieldName(fields[i]).compare(name, Qt::CaseInsensitive) == 0) {
                taken[i] = true;
                data += RelaxedHeaderField(fields[i]);
                break;
            }
        }
    }
    return data;
}

// Appends pieces to folded lines: a piece that would pass the width starts a
// new line (a tab, then the piece). Returns the lines.
void AppendFolded(QList<QByteArray> &lines, const QByteArray &piece)
{
    if (lines.last().size() + piece.size() > kFoldWidth && lines.last().size() > 1)
        lines << "\t" + piece;
    else
        lines.last() += piece;
}

QByteArray Sign(const QByteArray &data, EVP_PKEY *key)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool ed25519 = EVP_PKEY_is_a(key, "ED25519");
    // Ed25519 signs the SHA-256 of the data, not the data (RFC 8463 section 3).
    const QByteArray input = ed25519 ? QCryptographicHash::hash(data, QCryptographicHash::Sha256) : data;
    size_t length = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(input.constData());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, in, size_t(input.size())) != 1)
        return {};
    QByteArray signature(qsizetype(length), Qt::Uninitialized);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &length, in,
                       size_t(input.size())) != 1)
        return {};
    signature.truncate(qsizetype(length));
    return signature;
}

} // namespace

QByteArray DkimBodyHash(const OutgoingMessage &message)
{
    RelaxedBodyHash hash;
    LineReader lines = message.bodyLines();
    QByteArrayView line;
    while (lines.next(line))
        hash.addLine(Unstuffed(line));
    return hash.result().toBase64();
}

QList<QByteArray> DkimSignatureLines(const QList<QByteArray> &headerLines, const QByteArray &bodyHash,
                                     const DkimParameters &parameters, EVP_PKEY *key)
{
    QList<QByteArray> unstuffed;
    for (const QByteArray &line : headerLines)
        unstuffed << Unstuffed(line).toByteArray();
    const QList<QByteArray> fields = HeaderFields(unstuffed);
    const QList<QByteArray> names = SignedNames(fields);

    QList<QByteArray> lines{"DKIM-Signature: v=1; a=" + DkimAlgorithm(key) + "; c=relaxed/relaxed;"};
    AppendFolded(lines, " d=" + parameters.domain + ";");
    AppendFolded(lines, " s=" + parameters.selector + ";");
    AppendFolded(lines, " t=" + QByteArray::number(parameters.time) + ";");
    lines << "\th=";
    for (qsizetype i = 0; i < names.size(); ++i)
        AppendFolded(lines, names[i] + (i + 1 < names.size() ? ":" : ";"));
    lines << "\tbh=" + bodyHash + ";";
    lines << "\tb=";

    QByteArray unsigned_;
    for (const QByteArray &line : lines)
        unsigned_ += (unsigned_.isEmpty() ? "" : "\r\n") + line;
    QByteArray data = CanonicalSignedFields(fields, names) + RelaxedHeaderField(unsigned_);
    data.chop(2); // the signature's own field is hashed without its line end
    const QByteArray signature = Sign(data, key).toBase64();
    if (signature.isEmpty())
        return {};
    for (qsizetype at = 0; at < signature.size(); at += 64)
        AppendFolded(lines, signature.mid(at, 64));
    return lines;
}

QByteArray DkimSigningDomain(const QList<QByteArray> &headerLines, const QStringList &domains)
{
    const QByteArray address = FromAddressOf(headerLines);
    const QByteArray domain = DomainOf(QString::fromLatin1(address)).toLower().toLatin1();
    if (address.isEmpty() || !IsPlainDnsName(domain))
        return {};
    for (const QString &listed : domains)
        if (listed.compare(QLatin1String(domain), Qt::CaseInsensitive) == 0)
            return domain;
    return {};
}

DkimResult SignOutgoingMessage(OutgoingMessage &message, const TOpciones &options, qint64 now, QString *text)
{
    const QByteArray domain = DkimSigningDomain(message.headerLines, options.DKIMDomains);
    if (domain.isEmpty())
        return DkimResult::NotListed;
    // A relative name is a file of the program directory, like every file of ours.
    const QString path =
        options.DKIMKeyFile.isEmpty() ? QString() : QDir(ProgramDir()).absoluteFilePath(options.DKIMKeyFile);
    auto failed = [&](const QString &reason) {
        *text = Format(texts::Log300, {EscapeForLog(path), reason});
        return DkimResult::Failed;
    };
    const QByteArray selector = options.DKIMSelector.toLatin1();
    if (!IsPlainDnsName(selector) || selector.contains('_'))
        return failed(Text(texts::Log305));
    QString reason;
    const PrivateKey key = ReadDkimKey(path, &reason);
    if (!key)
        return failed(reason);
    QByteArray bodyHash;
    try {
        bodyHash = DkimBodyHash(message);
    } catch (const SmtpFailure &failure) {
        return failed(failure.text());
    }
    const QList<QByteArray> signature =
        DkimSignatureLines(message.headerLines, bodyHash, {domain, selector, now}, key.get());
    if (signature.isEmpty())
        return failed(Text(texts::Log304));
    message.headerLines = signature + message.headerLines;
    *text = Format(texts::Log306, {QString::fromLatin1(domain), QString::fromLatin1(selector),
                                   QString::fromLatin1(DkimAlgorithm(key.get()))});
    return DkimResult::Signed;
}

} // namespace qp
