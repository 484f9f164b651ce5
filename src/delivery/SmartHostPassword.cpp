// Password from a mode 0600 file or from the keyring. The keyring jobs are
// asynchronous; a local event loop waits for one on the calling thread.
#include "delivery/SmartHostPassword.h"
#include "core/SafeFile.h"
#include "core/TextHelpers.h"
#include "i18n/Translate.h"
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef QP_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace qp {
namespace {

// Upper bound in bytes handed to ReadOwnSecretFile for the password file.
constexpr qint64 kMaxPassword = 1024;
constexpr int kKeyringWaitMs = 10000;

QString KeyringKey(const TOpciones &options)
{
    return options.SmartHostUser + u'@' + options.SmartHost;
}

bool ReadPasswordFile(const QString &path, QString &password, QString &error)
{
    std::optional<QByteArray> read = ReadOwnSecretFile(path, kMaxPassword);
    if (!read) {
        error = Format(texts::Log137, {EscapeForLog(path)});
        return false;
    }
    QByteArray &bytes = *read;
    // Only the first line counts: "secret\r\nmore" keeps "secret", its CR dropped too.
    const qsizetype end = bytes.indexOf('\n');
    if (end >= 0)
        bytes.truncate(end);
    if (bytes.endsWith('\r'))
        bytes.chop(1);
    password = QString::fromUtf8(bytes);
    return true;
}

#ifdef QP_HAVE_KEYCHAIN
// Runs one keyring job to its end, or for at most kKeyringWaitMs.
bool RunKeyringJob(QKeychain::Job &job, QString &error)
{
    // The job lives on the caller's stack, so it must not delete itself once finished.
    job.setAutoDelete(false);
    bool finished = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    // After 10 s the loop quits even without an answer, and finished stays false.
    QTimer::singleShot(kKeyringWaitMs, &loop, &QEventLoop::quit);
    job.start();
    // A job that finished during start() has already fired its signal, so waiting then would only
    // run into the time-out.
    if (!finished)
        loop.exec();
    if (finished && job.error() == QKeychain::NoError)
        return true;
    // The finished flag tells a keyring error apart from a keyring that never answered.
    error = finished ? job.errorString() : QStringLiteral("The keyring did not answer");
    return false;
}
#endif

} // namespace

bool ReadSmartHostPassword(const TOpciones &options, QString &password, QString &error)
{
    // A named password file takes precedence, and the keyring is then never asked.
    if (!options.SmartHostPasswordFile.isEmpty())
        return ReadPasswordFile(options.SmartHostPasswordFile, password, error);
#ifdef QP_HAVE_KEYCHAIN
    QKeychain::ReadPasswordJob job(QString::fromLatin1(kKeyringService));
    job.setKey(KeyringKey(options));
    if (!RunKeyringJob(job, error))
        return false;
    password = job.textData();
    return true;
#else
    // Without keyring support only the password file can supply a password.
    error = QStringLiteral("No keyring and no password file");
    return false;
#endif
}

bool StoreSmartHostPassword(const TOpciones &options, const QString &password, QString &error)
{
#ifdef QP_HAVE_KEYCHAIN
    QKeychain::WritePasswordJob job(QString::fromLatin1(kKeyringService));
    job.setKey(KeyringKey(options));
    job.setTextData(password);
    return RunKeyringJob(job, error);
#else
    Q_UNUSED(options);
    Q_UNUSED(password);
    error = QStringLiteral("No keyring");
    return false;
#endif
}

} // namespace qp
