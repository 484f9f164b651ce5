// STARTTLS, its fallback and the login against a scripted peer: what the client
// writes ("<tls>" marks a handshake), across every connection it makes, and how
// the attempt ends. Also the EHLO keywords and AUTH challenges the client reads.
#include "ScriptedTransport.h"
#include "core/Options.h"
#include "delivery/DeliveryRoute.h"
#include "delivery/EhloCapabilities.h"
#include "delivery/SmtpClient.h"
#include "delivery/SmtpFailure.h"
#include "i18n/Translate.h"
#include "delivery/AccountSecret.h"
#include "core/SendingAccounts.h"
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace qp;
using qp::test::PeerScript;
using qp::test::ScriptedTransport;
using Policy = SmtpClient::TlsPolicy;

// Drives SmtpClient through STARTTLS, implicit TLS, cleartext fallback and PLAIN or LOGIN
// authentication against a ScriptedTransport. It also checks the smarthost path: the account test,
// the greeting timeout and the password file rules. A PeerScript shared with the transport holds
// one scripted reply list per connection and the handshake errors to report. It also records each
// written line, connection, host and read timeout for the asserts. The dialogue rows count
// fallbacks through OnTlsFallback and successful upgrades through OnTls, and registering TlsPolicy
// as a metatype lets it serve as a QTest column.
Q_DECLARE_METATYPE(SmtpClient::TlsPolicy)

namespace {

using Session = QList<QByteArray>;

// kOffer announces STARTTLS and AUTH PLAIN LOGIN, and kPlainEhlo announces neither. kLoginOnly
// announces STARTTLS but only the old AUTH=LOGIN form, which pushes the login onto AUTH LOGIN.
const QByteArray kOffer = "250-mx.example.org\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n";
const QByteArray kPlainEhlo = "250-mx.example.org\r\n250 8BITMIME\r\n";
const QByteArray kLoginOnly = "250-mx.example.org\r\n250-STARTTLS\r\n250 AUTH=LOGIN\r\n";

// These are the replies to RSET, MAIL, RCPT, DATA and the terminating dot, in that order. The QUIT
// written by closeSession gets no scripted reply.
Session Tail()
{
    return {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"};
}
// This is what the client writes for the message: the header, the blank separator, the body, the
// lone dot ending DATA, then QUIT.
QList<QByteArray> TailLines()
{
    return {"RSET", "MAIL FROM:<alice@example.com>", "RCPT TO:<bob@example.org>", "DATA", "Subject: hi", "",
            "body", ".", "QUIT"};
}

} // namespace

class TestSmtpClientTls : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void dialogue_data();
    void dialogue();
    void capabilities_data();
    void capabilities();
    void authChallenge();
    void smartHostTestLogsIn();
    void smartHostGreetingWaitsAMinute_data();
    void smartHostGreetingWaitsAMinute();
    void passwordFileMustBeTheOwnersRegularFile_data();
    void passwordFileMustBeTheOwnersRegularFile();
};

// Each row lists one Session per connection, so a second Session means the client reconnected
// after falling back. Each tlsResults entry makes one handshake fail with that text, taken in
// order. With an empty list every handshake succeeds.
void TestSmtpClientTls::dialogue_data()
{
    QTest::addColumn<Policy>("policy");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QList<Session>>("sessions");
    QTest::addColumn<QStringList>("tlsResults");
    QTest::addColumn<QList<QByteArray>>("written");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("fallbacks");

    const QString handshake = QStringLiteral("TLS handshake failed: wrong version number");
    // After a 220 to STARTTLS and a good handshake, the client sends EHLO again and acts on the
    // second reply.
    QTest::newRow("offered and taken, EHLO again")
        << Policy::Opportunistic << QString()
        << QList<Session>{Session{"220 hi\r\n", kOffer, "220 go\r\n", kOffer} + Tail()} << QStringList{}
        << QList<QByteArray>{"EHLO example.com", "STARTTLS", "<tls>", "EHLO example.com"} + TailLines()
        << QString() << 0;
    QTest::newRow("not offered: cleartext")
        << Policy::Opportunistic << QString() << QList<Session>{Session{"220 hi\r\n", kPlainEhlo} + Tail()}
        << QStringList{} << QList<QByteArray>{"EHLO example.com"} + TailLines() << QString() << 0;
    // A failed handshake under Opportunistic reconnects and carries on in cleartext, and
    // OnTlsFallback fires once. The second connection does not write STARTTLS, even though kOffer
    // offers it again.
    QTest::newRow("handshake fails: once more in cleartext")
        << Policy::Opportunistic << QString()
        << QList<Session>{{"220 hi\r\n", kOffer, "220 go\r\n"}, Session{"220 hi\r\n", kOffer} + Tail()}
        << QStringList{handshake}
        << QList<QByteArray>{"EHLO example.com", "STARTTLS", "<tls>", "EHLO example.com"} + TailLines()
        << QString() << 1;
    // A 454 to STARTTLS makes the client write QUIT and reconnect, and the retry skips STARTTLS as
    // well.
    QTest::newRow("STARTTLS refused: once more in cleartext")
        << Policy::Opportunistic << QString()
        << QList<Session>{{"220 hi\r\n", kOffer, "454 4.7.0 TLS not available\r\n"},
                          Session{"220 hi\r\n", kOffer} + Tail()}
        << QStringList{}
        << QList<QByteArray>{"EHLO example.com", "STARTTLS", "QUIT", "EHLO example.com"} + TailLines()
        << QString() << 1;
    // Bytes that arrive with the 220 to STARTTLS count as a failed upgrade: no <tls> is written,
    // and the client reconnects in cleartext with one fallback. The next EHLO reply comes from the
    // second session, not from the injected line.
    QTest::newRow("bytes after the 220 are not trusted")
        << Policy::Opportunistic << QString()
        << QList<Session>{{"220 hi\r\n", kOffer, "220 go\r\n250 injected\r\n"}, Session{"220 hi\r\n", kPlainEhlo} + Tail()}
        << QStringList{} << QList<QByteArray>{"EHLO example.com", "STARTTLS", "EHLO example.com"} + TailLines()
        << QString() << 1;
    // Under Required, a missing STARTTLS ends the attempt with texts::Log136 and a QUIT, and there
    // is no retry.
    QTest::newRow("required, not offered")
        << Policy::Required << QString() << QList<Session>{{"220 hi\r\n", kPlainEhlo}} << QStringList{}
        << QList<QByteArray>{"EHLO example.com", "QUIT"} << Text(texts::Log136) << 0;
    // A failed handshake under Required ends with the handshake's own text and no fallback.
    // Nothing is written after <tls>.
    QTest::newRow("required, handshake fails")
        << Policy::Required << QString() << QList<Session>{{"220 hi\r\n", kOffer, "220 go\r\n"}}
        << QStringList{handshake} << QList<QByteArray>{"EHLO example.com", "STARTTLS", "<tls>"} << handshake << 0;
    // Off ignores STARTTLS even when it is offered.
    QTest::newRow("off: offered but not taken")
        << Policy::Off << QString() << QList<Session>{Session{"220 hi\r\n", kOffer} + Tail()} << QStringList{}
        << QList<QByteArray>{"EHLO example.com"} + TailLines() << QString() << 0;
    // With a user set, kOffer's AUTH PLAIN is used, and the credentials go in one base64 initial
    // response on the AUTH line.
    QTest::newRow("implicit TLS and AUTH PLAIN")
        << Policy::Implicit << QStringLiteral("ana")
        << QList<Session>{Session{"220 hi\r\n", kOffer, "235 ok\r\n"} + Tail()} << QStringList{}
        << QList<QByteArray>{"<tls>", "EHLO example.com", "AUTH PLAIN AGFuYQBzM2NyM3Q="} + TailLines()
        << QString() << 0;
    // Because only AUTH=LOGIN is announced, the client answers each of the two 334 prompts after
    // the second EHLO with one base64 line. authChallenge below shows that the first prompt reads
    // Username:.
    QTest::newRow("STARTTLS then AUTH LOGIN")
        << Policy::Required << QStringLiteral("ana")
        << QList<Session>{Session{"220 hi\r\n", kLoginOnly, "220 go\r\n", kLoginOnly, "334 VXNlcm5hbWU6\r\n",
                                  "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"} + Tail()}
        << QStringList{}
        << QList<QByteArray>{"EHLO example.com", "STARTTLS", "<tls>", "EHLO example.com", "AUTH LOGIN", "YW5h",
                             "czNjcjN0"} + TailLines()
        << QString() << 0;
    // A 535 fails the attempt with the reply text after its code, CRLF included, and the client
    // still writes QUIT.
    QTest::newRow("login refused: the server's text")
        << Policy::Implicit << QStringLiteral("ana")
        << QList<Session>{{"220 hi\r\n", kOffer, "535 5.7.8 Authentication credentials invalid\r\n"}}
        << QStringList{}
        << QList<QByteArray>{"<tls>", "EHLO example.com", "AUTH PLAIN AGFuYQBzM2NyM3Q=", "QUIT"}
        << QStringLiteral("5.7.8 Authentication credentials invalid\r\n") << 0;
    // With TLS Off and a user set, no AUTH is written and the attempt stops with texts::Log139.
    QTest::newRow("no password in cleartext")
        << Policy::Off << QStringLiteral("ana") << QList<Session>{{"220 hi\r\n", kOffer}} << QStringList{}
        << QList<QByteArray>{"EHLO example.com", "QUIT"} << Text(texts::Log139) << 0;
    // An EHLO reply without PLAIN or LOGIN fails with texts::Log138 before any AUTH line.
    QTest::newRow("no login method offered")
        << Policy::Implicit << QStringLiteral("ana") << QList<Session>{{"220 hi\r\n", kPlainEhlo}}
        << QStringList{} << QList<QByteArray>{"<tls>", "EHLO example.com", "QUIT"} << Text(texts::Log138) << 0;
}

void TestSmtpClientTls::dialogue()
{
    QFETCH(Policy, policy);
    QFETCH(QString, user);
    QFETCH(QList<Session>, sessions);
    QFETCH(QStringList, tlsResults);
    QFETCH(QList<QByteArray>, written);
    QFETCH(QString, failure);
    QFETCH(int, fallbacks);

    auto peer = std::make_shared<PeerScript>();
    peer->sessions = sessions;
    peer->tlsResults = tlsResults;
    SmtpClient client(std::make_unique<ScriptedTransport>(peer));
    client.Host = QStringLiteral("mx.example.org");
    client.HeloName = QStringLiteral("example.com");
    client.Tls = policy;
    client.User = user;
    client.Password = QStringLiteral("s3cr3t");
    int fellBack = 0, upgraded = 0;
    client.OnTlsFallback = [&](const QString &) { ++fellBack; };
    client.OnTls = [&](const TlsSession &) { ++upgraded; };

    OutgoingMessage message;
    message.sender = "alice@example.com";
    message.recipients = {"bob@example.org"};
    message.headerLines = {"Subject: hi"};
    message.setBodyLines({"body"});
    QString failed;
    try {
        client.openSession(0);
        client.transferMessage(message);
    } catch (const SmtpFailure &f) {
        failed = f.text();
    }
    // closeSession runs even after a failed open or transfer. It sits in its own try so that a
    // failing QUIT cannot replace the text kept from the first failure.
    try {
        client.closeSession();
    } catch (const SmtpFailure &) {
    }
    QCOMPARE(failed, failure);
    QCOMPARE(peer->writtenLines(), written);
    QCOMPARE(fellBack, fallbacks);
    // Each <tls> marker is one handshake and each tlsResults entry one failed handshake, so
    // upgrades equal markers minus failures. For "offered and taken" that is 1 - 0 = 1, and for
    // "handshake fails" it is 1 - 1 = 0.
    QCOMPARE(upgraded, int(written.count("<tls>")) - int(tlsResults.size()));
}

void TestSmtpClientTls::capabilities_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<bool>("startTls");
    QTest::addColumn<bool>("plain");
    QTest::addColumn<bool>("login");
    // Keywords match in any case, and the first line is the greeting, never a keyword.
    QTest::newRow("both, any case") << QList<QByteArray>{"mx hello", "starttls", "Auth login Plain"} << true << true
                                    << true;
    QTest::newRow("old AUTH= form") << QList<QByteArray>{"mx", "AUTH=LOGIN"} << false << false << true;
    QTest::newRow("greeting line is not a keyword") << QList<QByteArray>{"STARTTLS"} << false << false << false;
    // Keywords must be whole: STARTTLS followed by words is not STARTTLS, and AUTH CRAM-MD5
    // XOAUTH2 sets neither PLAIN nor LOGIN.
    QTest::newRow("STARTTLS with words is not STARTTLS")
        << QList<QByteArray>{"mx", "STARTTLS now", "AUTH CRAM-MD5 XOAUTH2"} << false << false << false;
}

void TestSmtpClientTls::capabilities()
{
    QFETCH(QList<QByteArray>, lines);
    const EhloCapabilities caps = EhloCapabilities::Parse(lines);
    QTEST(caps.startTls, "startTls");
    QTEST(caps.authPlain, "plain");
    QTEST(caps.authLogin, "login");
}

// AuthChallenge base64-decodes the text of a 334 challenge and gives nullopt when the text is not
// valid base64.
void TestSmtpClientTls::authChallenge()
{
    QCOMPARE(AuthChallenge("VXNlcm5hbWU6"), std::optional<QByteArray>("Username:"));
    QCOMPARE(AuthChallenge("not base64!"), std::nullopt);
}

// The settings dialog's Test: the smarthost's route (verified STARTTLS, login
// with the password from its 0600 file), then QUIT; a refused login gives the server's text.
void TestSmtpClientTls::smartHostTestLogsIn()
{
    QTemporaryDir dir;
    const QString passwordFile = dir.filePath(QStringLiteral("pw"));
    QFile file(passwordFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("s3cr3t\r\n");
    file.close();
    // The file must be owner-only here. Adding ReadOther further down produces the refusal.
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    TOpciones options;
    options.SmartHost = QStringLiteral("smtp.example.net");
    options.SmartHostUser = QStringLiteral("ana");
    options.SmartHostPasswordFile = passwordFile;
    options.HeloName = QStringLiteral("home.example.net");

    auto peer = std::make_shared<PeerScript>();
    // These are five replies for one connection: the greeting, EHLO, the 220 to STARTTLS, the
    // second EHLO and the 235 to AUTH. The QUIT after them needs none.
    peer->replies = {"220 hi\r\n", kOffer, "220 go\r\n", kOffer, "235 ok\r\n"};
    QString failure;
    QVERIFY(TestAccount(options, *DefaultAccount(options), std::make_unique<ScriptedTransport>(peer), failure));
    QCOMPARE(peer->writtenLines(), (QList<QByteArray>{"EHLO home.example.net", "STARTTLS", "<tls>",
                                                      "EHLO home.example.net", "AUTH PLAIN AGFuYQBzM2NyM3Q=", "QUIT"}));
    // The certificate is checked against the smarthost's name, which is also the only host the
    // transport connected to.
    QCOMPARE(peer->tlsVerifyHosts, QStringList{"smtp.example.net"});
    QCOMPARE(peer->hosts, QStringList{"smtp.example.net"});

    peer = std::make_shared<PeerScript>();
    peer->replies = {"220 hi\r\n", kOffer, "220 go\r\n", kOffer, "535 5.7.8 Bad credentials\r\n"};
    QVERIFY(!TestAccount(options, *DefaultAccount(options), std::make_unique<ScriptedTransport>(peer), failure));
    // Here failure holds the server's text without its code and without the trailing CRLF, unlike
    // the SmtpFailure text in the dialogue rows.
    QCOMPARE(failure, QStringLiteral("5.7.8 Bad credentials"));

    // A password typed in the settings dialog is tried instead of the file's.
    peer = std::make_shared<PeerScript>();
    peer->replies = {"220 hi\r\n", kOffer, "220 go\r\n", kOffer, "235 ok\r\n"};
    QVERIFY(TestAccount(options, *DefaultAccount(options), std::make_unique<ScriptedTransport>(peer), failure, QStringLiteral("typed")));
    // Entry 4 is the AUTH line, and its base64 differs from the one built with the file's
    // password, because the typed value is used.
    QCOMPARE(peer->writtenLines().value(4), QByteArray("AUTH PLAIN AGFuYQB0eXBlZA=="));

    // Others may read the file: refused before any connection.
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    peer = std::make_shared<PeerScript>();
    QVERIFY(!TestAccount(options, *DefaultAccount(options), std::make_unique<ScriptedTransport>(peer), failure));
    // The refusal comes from the file check alone, so failure is texts::Log137 formatted with the
    // path, and the transport never connects.
    QCOMPARE(failure, Format(texts::Log137, {passwordFile}));
    QCOMPARE(peer->connects, 0);
}

// A silent server after the connection (465 asked for STARTTLS waits for a
// handshake, the client for a greeting): the smarthost gets a minute and a line
// naming the likely mismatch; MX hosts keep the five minutes of RFC 5321.
void TestSmtpClientTls::smartHostGreetingWaitsAMinute_data()
{
    QTest::addColumn<QString>("smartHost");
    QTest::addColumn<int>("waitedMs");
    QTest::addColumn<QStringList>("log");
    // A smarthost on port 465 set to starttls waits 60000 ms for the greeting and logs one Log173
    // line formatted with host, seconds and port.
    QTest::newRow("smarthost on 465 with STARTTLS")
        << "smtp.example.net" << 60000
        << QStringList{Format(texts::Log173, {"smtp.example.net", "60", "465"})};
    // An empty SmartHost stands for MX delivery: Host becomes an MX name, the wait is 300000 ms
    // and nothing is logged.
    QTest::newRow("MX host") << QString() << 300000 << QStringList{};
}

void TestSmtpClientTls::smartHostGreetingWaitsAMinute()
{
    QFETCH(QString, smartHost);
    QFETCH(int, waitedMs);
    QFETCH(QStringList, log);
    TOpciones options;
    options.SmartHost = smartHost;
    options.SmartHostPort = 465;
    options.SmartHostSecurity = QStringLiteral("starttls");
    auto peer = std::make_shared<PeerScript>();
    SmtpClient client(std::make_unique<ScriptedTransport>(peer));
    client.Host = smartHost.isEmpty() ? QStringLiteral("mx.example.org") : smartHost;
    QStringList lines;
    // ConfigureRoute applies the options to the client and passes its log lines to the callback.
    // The greeting wait recorded below comes from here, not from the 6000 given to openSession.
    ConfigureRoute(client, options, DefaultAccount(options), [&](const QString &line) { lines << line; });
    QString failure;
    try {
        client.openSession(6000);
    } catch (const SmtpFailure &f) {
        failure = f.text();
    }
    // No replies are scripted, so the first read times out and the failure text is kReadTimedOut.
    QCOMPARE(failure, QString::fromLatin1(kReadTimedOut));
    // readTimeouts keeps the timeout of each read in order, and index 0 is the greeting's.
    QCOMPARE(peer->readTimeouts.value(0), waitedMs);
    QCOMPARE(lines, log);
}

// Only a regular file of the owner's alone is read: a FIFO planted there
// would make the delivery wait for a writer for ever, a link could show
// another file's mode.
void TestSmtpClientTls::passwordFileMustBeTheOwnersRegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("read");
    QTest::newRow("file 0600") << "0600" << true;
    QTest::newRow("file 0640") << "0640" << false;
    QTest::newRow("FIFO") << "fifo" << false;
    QTest::newRow("link to a 0600 file") << "link" << false;
    QTest::newRow("directory") << "dir" << false;
    QTest::newRow("missing") << "none" << false;
}

void TestSmtpClientTls::passwordFileMustBeTheOwnersRegularFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, read);
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real"));
    QFile file(real);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("s3cr3t\n");
    file.close();
    // Only the 0640 row loosens the real file, so a link row still points at a 0600 target.
    QCOMPARE(::chmod(QFile::encodeName(real).constData(), kind == "0640" ? 0640 : 0600), 0);
    // Rows named by a mode read the real file itself. The others use a separate path pw, which
    // becomes a FIFO, a symlink to real or a directory, or stays absent for none.
    QString path = kind.startsWith('0') ? real : dir.filePath(QStringLiteral("pw"));
    const QByteArray name = QFile::encodeName(path);
    if (kind == "fifo")
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    else if (kind == "link")
        QVERIFY(QFile::link(real, path));
    else if (kind == "dir")
        QVERIFY(QDir().mkdir(path));
    TOpciones options;
    options.SmartHost = QStringLiteral("smtp.example.net");
    options.SmartHostUser = QStringLiteral("ana");
    options.SmartHostPasswordFile = path;
    QString password, error;
    // ReadAccountSecret returns whether it read the file. On success the password has lost its
    // trailing newline and error stays empty. Otherwise the password stays empty and error is
    // Log137 with the path.
    QCOMPARE(ReadAccountSecret(*DefaultAccount(options), password, error), read);
    QCOMPARE(password, read ? QStringLiteral("s3cr3t") : QString());
    QCOMPARE(error, read ? QString() : Format(texts::Log137, {path}));
}

QTEST_GUILESS_MAIN(TestSmtpClientTls)
#include "tst_smtp_client_tls.moc"
