// Account secrets in a password file: read only from the user's own 0600
// file, stored by a whole new 0600 file, never through a link or into a file
// of another kind.
#include "delivery/AccountSecret.h"
#include "i18n/Translate.h"
#include "core/TextHelpers.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace qp;

class AccountSecretTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void storedThenRead()
    {
        QTemporaryDir dir;
        TAccount account;
        account.Server = QStringLiteral("smtp.example.net");
        account.User = QStringLiteral("ana");
        account.Auth = QStringLiteral("oauth2");
        account.PasswordFile = dir.filePath(QStringLiteral("token"));
        const QString token = QString(3000, u'x') + QStringLiteral("-ñ");
        QString error, read;
        QVERIFY2(StoreAccountSecret(account, token, error), qPrintable(error));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(account.PasswordFile).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0600u);
        QVERIFY(ReadAccountSecret(account, read, error));
        QCOMPARE(read, token);
        // Replaced whole by the next one.
        QVERIFY(StoreAccountSecret(account, QStringLiteral("second"), error));
        QVERIFY(ReadAccountSecret(account, read, error));
        QCOMPARE(read, QStringLiteral("second"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"token"});
    }

    void refusedPlaces_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link") << "link";
        QTest::newRow("directory") << "dir";
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("no directory") << "nodir";
        QTest::newRow("line break in the secret") << "break";
    }
    void refusedPlaces()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target"));
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("keep\n");
        t.close();
        TAccount account;
        account.PasswordFile = dir.filePath(QStringLiteral("pw"));
        const QByteArray name = QFile::encodeName(account.PasswordFile);
        if (kind == "link")
            QVERIFY(QFile::link(target, account.PasswordFile));
        else if (kind == "dir")
            QVERIFY(QDir().mkdir(account.PasswordFile));
        else if (kind == "fifo")
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        else if (kind == "nodir")
            account.PasswordFile = dir.filePath(QStringLiteral("none/pw"));
        QString error;
        QVERIFY(!StoreAccountSecret(account, kind == "break" ? QStringLiteral("a\nb") : QStringLiteral("s"), error));
        QVERIFY(!error.isEmpty());
        QVERIFY(t.open(QIODevice::ReadOnly));
        QCOMPARE(t.readAll(), QByteArray("keep\n"));
    }
};

QTEST_GUILESS_MAIN(AccountSecretTest)
#include "tst_account_secret.moc"
