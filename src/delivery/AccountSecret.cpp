// Account secrets from a mode 0600 file or from the keyring. The keyring jobs
// are asynchronous; a local event loop waits for one on the calling thread.
#include "delivery/AccountSecret.h"
#include "core/DurableFile.h"
#include "core/SafeFile.h"
#include "core/TextHelpers.h"
#include "i18n/Translate.h"
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#ifdef QP_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace qp {
namespace {

// A refresh token can be long (Microsoft's are about 1.5 KB); a password is short.
constexpr qsizetype kMaxSecret = 8192;
constexpr int kKeyringWaitMs = 10000;

QString KeyringKey(const TAccount &account)
{
    const QString login = account.User + u'@' + account.Server;
    return account.Auth == QLatin1String("oauth2") ? QStringLiteral("oauth2:") + login : login;
}

bool ReadSecretFile(const QString &path, QString &secret, QString &error)
{
    std::optional<QByteArray> read = ReadOwnSecretFile(path, kMaxSecret);
    if (!read) {
        error = Format(texts::Log137, {EscapeForLog(path)});
        return false;
    }
    QByteArray &bytes = *read;
    const qsizetype end = bytes.indexOf('\n');
    if (end >= 0)
        bytes.truncate(end);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    secret = QString::fromUtf8(bytes);
    return true;
}

// The file is replaced whole by a new one of mode 0600 (written aside, synced,
// renamed): a link or another user's file in its place is refused rather than
// written through, and a reader never sees half a secret.
bool WriteSecretFile(const QString &path, const QString &secret, QString &error)
{
    struct stat st {};
    const QByteArray name = QFile::encodeName(path);
    const bool exists = ::lstat(name.constData(), &st) == 0;
    if (secret.contains(u'\n') || secret.contains(u'\r') ||
        (exists && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) || (!exists && errno != ENOENT)) {
        error = Format(texts::Log137, {EscapeForLog(path)});
        return false;
    }
    QString failure;
    if (!DurableFile::writeWhole(path, secret.toUtf8() + '\n', &failure, DurableFile::kPrivatePermissions)) {
        error = EscapeForLog(failure);
        return false;
    }
    return true;
}

#ifdef QP_HAVE_KEYCHAIN
// Runs one keyring job to its end, or for at most kKeyringWaitMs.
bool RunKeyringJob(QKeychain::Job &job, QString &error)
{
    job.setAutoDelete(false);
    bool finished = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(kKeyringWaitMs, &loop, &QEventLoop::quit);
    job.start();
    if (!finished)
        loop.exec();
    if (finished && job.error() == QKeychain::NoError)
        return true;
    error = finished ? job.errorString() : QStringLiteral("The keyring did not answer");
    return false;
}
#endif

} // namespace

bool ReadAccountSecret(const TAccount &account, QString &secret, QString &error)
{
    if (!account.PasswordFile.isEmpty())
        return ReadSecretFile(account.PasswordFile, secret, error);
#ifdef QP_HAVE_KEYCHAIN
    QKeychain::ReadPasswordJob job(QString::fromLatin1(kKeyringService));
    job.setKey(KeyringKey(account));
    if (!RunKeyringJob(job, error))
        return false;
    secret = job.textData();
    return true;
#else
    error = QStringLiteral("No keyring and no password file");
    return false;
#endif
}

bool StoreAccountSecret(const TAccount &account, const QString &secret, QString &error)
{
    if (!account.PasswordFile.isEmpty())
        return WriteSecretFile(account.PasswordFile, secret, error);
#ifdef QP_HAVE_KEYCHAIN
    QKeychain::WritePasswordJob job(QString::fromLatin1(kKeyringService));
    job.setKey(KeyringKey(account));
    job.setTextData(secret);
    return RunKeyringJob(job, error);
#else
    Q_UNUSED(secret);
    error = QStringLiteral("No keyring and no password file");
    return false;
#endif
}

} // namespace qp
