// The DKIM private key: read from the user's 0600 PEM file when a message is
// signed (sender job's worker thread), made new by the settings dialog (UI
// thread), and the DNS TXT record that publishes its public half.
#pragma once
#include <QByteArray>
#include <QString>
#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

namespace qp {

struct PkeyFree {
    void operator()(EVP_PKEY *key) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

enum class DkimKeyType { Rsa, Ed25519 };

// The key of a PEM file that is a regular file of this user with mode 0600
// (no link followed). RSA keys of fewer than 1024 bits and other key types are
// refused. On failure *reason is a translated text that says why.
PrivateKey ReadDkimKey(const QString &path, QString *reason);
// "rsa-sha256" or "ed25519-sha256" for a key ReadDkimKey accepted.
QByteArray DkimAlgorithm(EVP_PKEY *key);
// The TXT record's text: "v=DKIM1; k=rsa; p=<base64 of the public key>".
QByteArray DkimRecordText(EVP_PKEY *key);
// A line to publish: <selector>._domainkey.<domain> TXT "..." with the text cut
// in quoted strings of at most 255 characters, as DNS zone files need.
QString DkimRecordLine(const QString &selector, const QString &domain, const QByteArray &recordText);
// Makes a new key into a new file (never over an existing one), mode 0600.
// Returns the key, or null with *error saying why.
PrivateKey MakeDkimKey(const QString &path, DkimKeyType type, QString *error);

} // namespace qp
