// Sending accounts: sender patterns, the choice of an account by envelope
// sender, and the "[AccountN]" sections of the settings file.
#include "core/IniFile.h"
#include "core/Options.h"
#include "core/SendingAccounts.h"
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

namespace {

// The server is the name plus ".example.net", so a test can tell which account was chosen from its
// server alone.
TAccount account(const QString &name, const QStringList &senders)
{
    TAccount a;
    a.Name = name;
    a.Server = name + QStringLiteral(".example.net");
    a.Senders = senders;
    return a;
}

} // namespace

class SendingAccountsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // A failing QVERIFY here returns only from this helper, not from the calling test.
    void writeSettings(const QByteArray &bytes)
    {
        QFile file(SettingsPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // A missing settings file reads as empty.
    static QByteArray readSettings()
    {
        QFile file(SettingsPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase() { SetProgramDir(m_dir.path()); }

    void senderPatterns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("pattern");  // empty: refused
        // A pattern is either a full address or "@domain". Blanks around it are trimmed and it is
        // lowercased.
        QTest::newRow("address") << "ana@example.org" << "ana@example.org";
        QTest::newRow("domain") << "@example.org" << "@example.org";
        QTest::newRow("case and blanks") << "  Ana.Perez@Example.ORG " << "ana.perez@example.org";
        QTest::newRow("atext") << "a+b_c{x}@mail.example.org" << "a+b_c{x}@mail.example.org";
        QTest::newRow("no at") << "example.org" << "";
        QTest::newRow("two ats") << "a@b@example.org" << "";
        QTest::newRow("only at") << "@" << "";
        QTest::newRow("empty domain") << "ana@" << "";
        // The local part is atext, so '*' is kept as a plain character. In the domain, '*' makes
        // the pattern invalid.
        QTest::newRow("wildcard") << "*@example.org" << "*@example.org";  // '*' is atext: an address, no wildcard
        QTest::newRow("wildcard domain") << "@*.example.org" << "";
        QTest::newRow("blank inside") << "ana perez@example.org" << "";
        QTest::newRow("control") << "ana\x01@example.org" << "";
        // A line break makes the pattern invalid, so no pattern can start a new line or section in
        // the settings file.
        QTest::newRow("line break") << "ana@example.org\r\n[Configuration]" << "";
        QTest::newRow("brackets") << "<ana@example.org>" << "";
        QTest::newRow("settings syntax") << "ana=1@example.org;x" << "";
        QTest::newRow("leading dot") << ".ana@example.org" << "";
        QTest::newRow("double dot") << "a..b@example.org" << "";
        // Domain labels may not start with a hyphen or be empty, and the local part may not start
        // with a dot or hold two in a row.
        QTest::newRow("label hyphen") << "ana@-example.org" << "";
        QTest::newRow("empty label") << "ana@example..org" << "";
        QTest::newRow("non-ASCII") << QString::fromUtf8("año@example.org") << "";
        // A 65-character local part and a 254-character domain are both refused.
        QTest::newRow("long local part") << QString(65, u'a') + "@example.org" << "";
        QTest::newRow("long domain") << "@" + QString(250, u'a') + ".org" << "";
    }
    void senderPatterns()
    {
        QFETCH(QString, text);
        QFETCH(QString, pattern);
        QCOMPARE(SenderPattern(text).value_or(QString()), pattern);
    }

    void senderListKeepsTheGoodOnesInOrder()
    {
        QStringList rejected;
        // Entries are split at commas and trimmed, and empty ones are skipped. Case-only
        // duplicates are dropped, keeping the first, and invalid entries go to rejected in trimmed
        // form.
        QCOMPARE(ParseSenders(QStringLiteral(" Ana@Example.org, @example.com,,bad entry , ana@example.org,@x"), &rejected),
                 (QStringList{"ana@example.org", "@example.com", "@x"}));
        QCOMPARE(rejected, QStringList{"bad entry"});
    }

    void accountForSender_data()
    {
        QTest::addColumn<bool>("smartHost");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("server");  // empty: direct delivery to the MX hosts
        // An exact address beats a domain pattern even though the exact account comes third in the
        // list.
        QTest::newRow("exact before domain") << true << "boss@work.example" << "exact.example.net";
        QTest::newRow("exact, other case") << true << "BOSS@Work.Example" << "exact.example.net";
        QTest::newRow("domain") << true << "ana@work.example" << "work.example.net";
        QTest::newRow("domain, other case") << true << "Ana@WORK.example" << "work.example.net";
        // When two accounts share a domain, the earlier one in the list wins: home before home2.
        QTest::newRow("first domain account wins") << true << "x@home.example" << "home.example.net";
        // A domain pattern matches that domain alone: neither sub.work.example nor xwork.example
        // matches @work.example.
        QTest::newRow("subdomain is another domain") << true << "ana@sub.work.example" << "smart.example.net";
        QTest::newRow("default") << true << "ana@other.example" << "smart.example.net";
        // With no match, including the null sender, SmartHost is used when it is set. Without it
        // there is no account and mail goes to the MX hosts.
        QTest::newRow("null sender: default") << true << "" << "smart.example.net";
        QTest::newRow("none: MX") << false << "ana@other.example" << "";
        QTest::newRow("none, null sender: MX") << false << "" << "";
        // A sender without a local part, or without '@', matches no account.
        QTest::newRow("a pattern is no sender") << false << "@work.example" << "";
        QTest::newRow("suffix is no domain") << false << "ana@xwork.example" << "";
        QTest::newRow("account without server") << false << "ana@noserver.example" << "";
        QTest::newRow("address of a domain pattern") << false << "home.example" << "";
    }
    void accountForSender()
    {
        QFETCH(bool, smartHost);
        QFETCH(QString, sender);
        QFETCH(QString, server);
        TOpciones o;
        if (smartHost)
            o.SmartHost = QStringLiteral("smart.example.net");
        TAccount noServer = account(QStringLiteral("noserver"), {QStringLiteral("@noserver.example")});
        noServer.Server.clear();
        o.Accounts = {account(QStringLiteral("work"), {QStringLiteral("@work.example")}),
                      account(QStringLiteral("home"), {QStringLiteral("@home.example")}),
                      account(QStringLiteral("exact"), {QStringLiteral("boss@work.example")}),
                      account(QStringLiteral("home2"), {QStringLiteral("@home.example")}), noServer};
        const std::optional<TAccount> chosen = AccountForSender(o, sender);
        QCOMPARE(chosen ? chosen->Server : QString(), server);
    }

    // The SmartHost... keys are the default account, login and password file included.
    void defaultAccountIsTheSmartHost()
    {
        TOpciones o;
        // Without SmartHost there is no default account.
        QVERIFY(!DefaultAccount(o));
        o.SmartHost = QStringLiteral("smtp.example.net");
        o.SmartHostPort = 465;
        o.SmartHostSecurity = QStringLiteral("tls");
        o.SmartHostUser = QStringLiteral("ana");
        o.SmartHostPasswordFile = QStringLiteral("/home/ana/.pw");
        const TAccount a = DefaultAccount(o).value();
        QCOMPARE(a.Server, o.SmartHost);
        QCOMPARE(a.Port, 465);
        QCOMPARE(a.Security, QStringLiteral("tls"));
        QCOMPARE(a.User, QStringLiteral("ana"));
        // Auth is password here, taken from the SmartHost login and password file.
        QCOMPARE(a.Auth, QStringLiteral("password"));
        QCOMPARE(a.PasswordFile, o.SmartHostPasswordFile);
        // The default account has no senders; it is chosen only when no pattern matches.
        QVERIFY(a.Senders.isEmpty());
    }

    // Only an account that logs in carries the user's identity.
    void accountLoginIsTheUsersIdentity()
    {
        TOpciones o;
        o.Accounts = {account(QStringLiteral("open"), {QStringLiteral("@a.example")})};
        // An account without User does not make the program use the user's identity; setting User
        // on it does.
        QVERIFY(!UsesUserIdentity(o));
        o.Accounts[0].User = QStringLiteral("ana");
        QVERIFY(UsesUserIdentity(o));
    }

    void sectionsRoundTrip()
    {
        // A minimal file is loaded first, so the accounts saved below are the only ones.
        writeSettings("[Configuration]\r\nPort=25\r\n");
        LoadOptions();
        TAccount work = account(QStringLiteral("Trabajo"), {QStringLiteral("ana@work.example"), QStringLiteral("@work.example")});
        work.Port = 465;
        work.Security = QStringLiteral("tls");
        work.User = QStringLiteral("ana@work.example");
        work.PasswordFile = QStringLiteral("/home/ana/.work-pw");
        TAccount mail = account(QStringLiteral("Correo"), {QStringLiteral("@mail.example")});
        mail.User = QStringLiteral("ana");
        mail.Auth = QStringLiteral("oauth2");
        mail.OAuthProvider = QStringLiteral("microsoft");
        mail.OAuthAuthorizeURL = QStringLiteral("https://login.example/authorize");
        mail.OAuthTokenURL = QStringLiteral("https://login.example/token");
        mail.OAuthDeviceURL = QStringLiteral("https://login.example/device");
        mail.OAuthClientID = QStringLiteral("0000-1111");
        mail.OAuthScopes = QStringLiteral("offline_access https://mail.example/SMTP.Send");
        UpdateOptions([&](TOpciones &o) { o.Accounts = {work, mail}; });
        QString error;
        QVERIFY2(SaveOptions(&error), qPrintable(error));
        const QByteArray file = readSettings();
        // Keys are written in a fixed order with CR LF endings, and senders are joined by ", ".
        // Auth=password appears although work never set it.
        QVERIFY(file.contains("\r\n[Account1]\r\nName=Trabajo\r\nSenders=ana@work.example, @work.example\r\n"
                              "Server=Trabajo.example.net\r\nPort=465\r\nSecurity=tls\r\nUser=ana@work.example\r\n"
                              "Auth=password\r\nPasswordFile=/home/ana/.work-pw\r\n[Account2]\r\n"));
        // A password account's section carries no OAuth keys.
        QVERIFY(!file.mid(file.indexOf("[Account1]"), file.indexOf("[Account2]") - file.indexOf("[Account1]")).contains("OAuth"));
        // Clearing the accounts before loading ensures what follows comes from the file.
        UpdateOptions([](TOpciones &o) { o.Accounts.clear(); });
        LoadOptions();
        const QList<TAccount> read = CurrentOptions()->Accounts;
        QCOMPARE(read.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const TAccount &a = read[i];
            const TAccount &b = i == 0 ? work : mail;
            QCOMPARE(a.Name, b.Name);
            QCOMPARE(a.Senders, b.Senders);
            QCOMPARE(a.Server, b.Server);
            QCOMPARE(a.Port, b.Port);
            QCOMPARE(a.Security, b.Security);
            QCOMPARE(a.User, b.User);
            QCOMPARE(a.Auth, b.Auth);
            QCOMPARE(a.PasswordFile, b.PasswordFile);
            QCOMPARE(a.OAuthProvider, b.OAuthProvider);
            QCOMPARE(a.OAuthAuthorizeURL, b.OAuthAuthorizeURL);
            QCOMPARE(a.OAuthTokenURL, b.OAuthTokenURL);
            QCOMPARE(a.OAuthDeviceURL, b.OAuthDeviceURL);
            QCOMPARE(a.OAuthClientID, b.OAuthClientID);
            QCOMPARE(a.OAuthScopes, b.OAuthScopes);
        }
        // The first account removed: the second becomes Account1, its old
        // keys go, and no section of the removed one is left.
        UpdateOptions([&](TOpciones &o) { o.Accounts = {mail}; });
        QVERIFY(SaveOptions(&error));
        const QByteArray after = readSettings();
        // The second account becomes Account1, and no key of the removed account remains.
        QVERIFY(!after.contains("[Account2]"));
        QVERIFY(!after.contains("Trabajo"));
        QVERIFY(!after.contains("work-pw"));
        QVERIFY(after.contains("[Account1]\r\nName=Correo\r\n"));
        LoadOptions();
        QCOMPARE(CurrentOptions()->Accounts.size(), 1);
        QCOMPARE(CurrentOptions()->Accounts[0].OAuthClientID, mail.OAuthClientID);
        // No account left: no section left.
        UpdateOptions([&](TOpciones &o) { o.Accounts.clear(); });
        QVERIFY(SaveOptions(&error));
        // With no accounts, every account section goes, while [Configuration] stays.
        QVERIFY(!readSettings().contains("[Account"));
        QVERIFY(readSettings().contains("[Configuration]\r\n"));
    }

    // Whatever a hand-edited or planted file says, what is read is in range,
    // a known choice, a sender pattern, an HTTPS endpoint; and the sections
    // are taken in the order of their numbers, at most kMaxAccounts of them.
    void hostileSections()
    {
        // Sections are ordered by number, not position: 2, 3, 7, then 100 onward. Account0,
        // Account02, Account99999 and Accountx are not accounts. Account 2 takes its name from the
        // first of the two sections, "two".
        QByteArray file = "[Configuration]\r\nSmartHost=smart.example.net\r\n"
                          "[Account7]\r\nName=seven\r\nServer=seven.example\r\n"
                          "[account2]\r\nName=two\r\nServer= two.example \r\nPort=99999\r\nSecurity=SSL\r\n"
                          "Auth=OAUTH2\r\nOAuthProvider=evil\r\nOAuthTokenURL=http://token.example/\r\n"
                          "OAuthAuthorizeURL=https://a.example/auth\r\nOAuthDeviceURL=file:///etc/passwd\r\n"
                          "Senders=@two.example, x y@two.example, @, ana@two.example\r\nPassword=secret\r\n"
                          "[Account0]\r\nName=zero\r\n[Account02]\r\nName=oh-two\r\n[Account99999]\r\nName=big\r\n"
                          "[Accountx]\r\nName=x\r\n"
                          "[Account3]\r\nName=three\r\nPort=-5\r\nAuth=password\r\nOAuthClientID=leftover\r\n"
                          "[Account2]\r\nName=second two\r\n";
        // With three lower-numbered accounts, 47 sections from 100 on fill the limit, so n146 is
        // the last kept.
        for (int n = 100; n < 100 + kMaxAccounts; ++n)
            file += "[Account" + QByteArray::number(n) + "]\r\nName=n" + QByteArray::number(n) + "\r\n";
        writeSettings(file);
        LoadOptions();
        const QList<TAccount> accounts = CurrentOptions()->Accounts;
        QCOMPARE(accounts.size(), kMaxAccounts);
        QCOMPARE(accounts[0].Name, QStringLiteral("two"));
        QCOMPARE(accounts[1].Name, QStringLiteral("three"));
        QCOMPARE(accounts[2].Name, QStringLiteral("seven"));
        QCOMPARE(accounts[3].Name, QStringLiteral("n100"));
        QCOMPARE(accounts.last().Name, QStringLiteral("n146"));
        const TAccount &two = accounts[0];
        QCOMPARE(two.Server, QStringLiteral("two.example"));
        // Out-of-range ports are clamped: 99999 becomes 65535 and −5 becomes 1.
        QCOMPARE(two.Port, 65535);
        // An unknown Security value falls back to starttls, Auth is lowercased, and an unknown
        // provider becomes custom.
        QCOMPARE(two.Security, QStringLiteral("starttls"));
        QCOMPARE(two.Auth, QStringLiteral("oauth2"));
        QCOMPARE(two.OAuthProvider, QStringLiteral("custom"));
        // An endpoint that is not https, such as http or file, is dropped, while an https one is
        // kept.
        QCOMPARE(two.OAuthTokenURL, QString());
        QCOMPARE(two.OAuthDeviceURL, QString());
        QCOMPARE(two.OAuthAuthorizeURL, QStringLiteral("https://a.example/auth"));
        // Invalid sender entries are dropped and the valid ones keep their order.
        QCOMPARE(two.Senders, (QStringList{"@two.example", "ana@two.example"}));
        const TAccount &three = accounts[1];
        QCOMPARE(three.Port, 1);
        QCOMPARE(three.OAuthClientID, QString());  // a password account has no OAuth settings
        QCOMPARE(three.OAuthProvider, QString());

        // Saved back: numbered from 1, the sections left out removed, keys
        // the program does not know kept where their section stays.
        QString error;
        QVERIFY2(SaveOptions(&error), qPrintable(error));
        IniFile ini(SettingsPath());
        QStringList sections;
        for (const QString &name : ini.sectionNames())
            if (AccountSectionNumber(name) > 0)
                sections << name;
        // The saved sections are numbered 1 to 50, and the sections beyond the limit are removed.
        QCOMPARE(sections.size(), kMaxAccounts);
        QCOMPARE(ini.readString(QStringLiteral("Account1"), QStringLiteral("Name")), QStringLiteral("two"));
        QCOMPARE(ini.readString(QStringLiteral("Account2"), QStringLiteral("Name")), QStringLiteral("three"));
        QCOMPARE(ini.readString(QStringLiteral("Account3"), QStringLiteral("Name")), QStringLiteral("seven"));
        // The OAuthClientID under the old Account3 does not survive once that number holds seven,
        // a password account.
        QVERIFY(!ini.value(QStringLiteral("Account3"), QStringLiteral("OAuthClientID")));
        QCOMPARE(sections.last(), QStringLiteral("Account50"));
        // Sections that are no account's are the user's own: kept.
        QCOMPARE(ini.readString(QStringLiteral("Account0"), QStringLiteral("Name")), QStringLiteral("zero"));
        QCOMPARE(ini.readString(QStringLiteral("Account99999"), QStringLiteral("Name")), QStringLiteral("big"));
        QCOMPARE(ini.readString(QStringLiteral("Configuration"), QStringLiteral("SmartHost")),
                 QStringLiteral("smart.example.net"));
    }

    // A Senders value longer than a settings value may be is cut when read:
    // the cut entry is left out rather than taken as a shorter pattern; a long
    // list is written without blanks so that it still fits.
    void longSenderListsAreNeverCutIntoOtherPatterns()
    {
        QByteArray senders;
        // The list grows just past the limit, so the cut falls inside the final "@example.com".
        while (senders.size() < kMaxIniValueLength - 20)
            senders += "@d" + QByteArray::number(senders.size()) + ".example, ";
        senders += "@example.com";  // cut at the limit into "@example.co..."
        senders = senders.left(kMaxIniValueLength) + "m";
        writeSettings("[Account1]\r\nServer=s.example\r\nSenders=" + senders + "\r\n");
        LoadOptions();
        const QStringList read = CurrentOptions()->Accounts.value(0).Senders;
        // The cut entry would read as a shorter, different domain; it must be left out, leaving
        // only the "@d…" entries.
        QVERIFY(!read.isEmpty());
        for (const QString &pattern : read)
            QVERIFY2(pattern.startsWith(QLatin1String("@d")), qPrintable(pattern));

        QStringList many;
        // The list grows until its ", "-joined form exceeds the limit. JoinSenders must still fit
        // by leaving out the blanks.
        for (int i = 0; many.join(QStringLiteral(", ")).size() <= kMaxIniValueLength; ++i)
            many << QStringLiteral("@d%1.example").arg(i);
        QVERIFY(JoinSenders(many).size() <= kMaxIniValueLength);
        QVERIFY(!JoinSenders(many).contains(u' '));
        // Accounts[0] exists, loaded from the file just written above.
        UpdateOptions([&](TOpciones &o) { o.Accounts[0].Senders = many; });
        QVERIFY(SaveOptions());
        LoadOptions();
        // The blank-free form reads back to the same list.
        QCOMPARE(CurrentOptions()->Accounts.value(0).Senders, many);
    }

    void sectionNumbers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("number");
        QTest::newRow("one") << "Account1" << 1;
        QTest::newRow("case") << "ACCOUNT12" << 12;
        QTest::newRow("largest") << "Account9999" << 9999;
        // At most four digits are accepted, so 10000 gives 0.
        QTest::newRow("too long") << "Account10000" << 0;
        QTest::newRow("zero") << "Account0" << 0;
        // A leading zero or a sign makes the name no account number.
        QTest::newRow("leading zero") << "Account01" << 0;
        QTest::newRow("sign") << "Account+1" << 0;
        QTest::newRow("bare") << "Account" << 0;
        QTest::newRow("other") << "Configuration" << 0;
    }
    void sectionNumbers()
    {
        QFETCH(QString, name);
        QFETCH(int, number);
        QCOMPARE(AccountSectionNumber(name), number);
    }
};

QTEST_GUILESS_MAIN(SendingAccountsTest)
#include "tst_sending_accounts.moc"
