// The settings dialog: its checks (text, tab and focus), the accept steps in
// their order, the enabling rules, Cancel, and the delivery tab's password and
// smarthost test through fakes of the keyring and the connection. Offscreen;
// boxes are recorded.
#include "RecordingDesktop.h"
#include <QApplication>
#include "core/IniFile.h"
#include "core/Options.h"
#include "i18n/Translate.h"
#include "delivery/LoginRefusal.h"
#include "queue/Dispatcher.h"
#include "ui/AccountDialog.h"
#include "ui/SettingsDialog.h"
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSemaphore>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>
#include <atomic>

using namespace qp;
using test::RecordingDesktop;

// Qt Test fixture: every private slot is a test, and init and cleanup run around each one. A
// `_data` slot feeds rows to the test of the same name. Tests drive the dialogs by object name and
// read the outcome from the recorded boxes, the current options and the settings file.
class SettingsDialogTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;
    // Created anew in init and destroyed in cleanup, so each test sees only its own boxes.
    // `clear()` empties the record mid-test when a second accept has to be judged on its own.
    std::unique_ptr<RecordingDesktop> m_desktop;

    // Looks up a named child of type W. qFatal aborts the whole run rather than failing one test,
    // so a renamed control stops every test at once.
    template <typename W> static W *child(QDialog &d, const char *name)
    {
        W *w = d.findChild<W *>(QLatin1String(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    // Sets a field by object name. It tries a line edit, then a plain text edit, then a combo box,
    // and the first match wins. For a combo the value is an index parsed by `toInt`, so a
    // non-numeric value selects item 0. An unknown name aborts the run.
    static void setField(QDialog &d, const QString &name, const QString &value)
    {
        if (auto *edit = d.findChild<QLineEdit *>(name))
            edit->setText(value);
        else if (auto *box = d.findChild<QPlainTextEdit *>(name))
            box->setPlainText(value);
        else if (auto *list = d.findChild<QComboBox *>(name))
            list->setCurrentIndex(value.toInt());
        else
            qFatal("no field %s", qPrintable(name));
    }
    QString settingsValue(const char *key) const
    {
        return IniFile(SettingsPath()).readString(QStringLiteral("Configuration"), QLatin1String(key), QStringLiteral("<none>"));
    }
    // Shadows QObject::tr inside this class and returns the entry's defaultText untranslated.
    // Every expected text in these tests is built from it, so the comparisons assume the dialog
    // shows that same text under the options set in init.
    static QString tr(const TextEntry &e) { return QString::fromUtf8(e.defaultText); }
    // Fills the entry's placeholders with args through the same Format the dialog uses. For
    // example, Configuration081 with "587" gives the text expected for port 587 with TLS.
    static QString fmt(const TextEntry &e, const QStringList &args) { return Format(e, args); }

    // The keyring and the connection, recorded instead of used.
    struct FakeSmartHost {
        // Appended on every store call, including those that report failure, so its size counts
        // attempts.
        QStringList stored;  // "user@host=password"
        // Returned by the store callback. When false, the dialog shows the fixed "no keyring here"
        // error.
        bool storeResult = true;
        // Run inside the store call after recording, so a test can inspect or poke the dialog
        // while the keyring is busy.
        std::function<void()> duringStore;
        // Guards the lists written by the test callback, which runs off the UI thread.
        QMutex lock;
        // tested, testedAccounts and typed each gain one entry per test call, at the same index.
        QList<TOpciones> tested;
        QList<TAccount> testedAccounts;
        QList<std::optional<QString>> typed;
        std::optional<QString> signInToken;  // what the sign-in gives; none: it fails
        // Each sign-in call appends its account, whether or not a token is returned.
        QList<TAccount> signedIn;
        bool testResult = true;
        QString failure;
        QSemaphore release{1000};  // take them all to hold a test until released
        // Incremented last in the test callback and read from the UI thread to know the test call
        // has returned.
        std::atomic<int> finished{0};

        // Returns the three callbacks in order: store, test, sign-in. All capture `this`, so the
        // fake must outlive the dialog and any test still running. That is why each test declares
        // the fake before the dialog.
        AccountActions actions()
        {
            // Records "user@server=password" before anything else, then runs duringStore. It sets
            // the error text even on success, so only the return value says whether the store
            // worked.
            return {[this](const TAccount &a, const QString &password, QString &error) {
                        stored << a.User + u'@' + a.Server + u'=' + password;
                        if (duringStore)
                            duringStore();
                        error = QStringLiteral("no keyring here");
                        return storeResult;
                    },
                    [this](const TOpciones &o, const TAccount &a, const std::optional<QString> &password,
                           QString &out) {
                        // Blocks while the test holds all 1000 permits, then gives the permit
                        // straight back so later calls are not starved.
                        release.acquire();
                        release.release();
                        // Held for the rest of the call, so the three lists grow together.
                        QMutexLocker l(&lock);
                        tested << o;
                        testedAccounts << a;
                        typed << password;
                        // Empty unless a test row sets a failure, as in the "refused" row.
                        out = failure;
                        ++finished;
                        return testResult;
                    },
                    [this](QWidget *, const TAccount &a, QString &error) {
                        // The error text is always set. A null signInToken is how this fake
                        // reports a failed sign-in.
                        signedIn << a;
                        error = QStringLiteral("consent refused");
                        return signInToken;
                    }};
        }
    };
    // Writes a 7-byte secret to a file named "password" in dir and applies the given permissions.
    // Any short write or open failure aborts the run.
    static QString writePasswordFile(const QTemporaryDir &dir, QFileDevice::Permissions permissions)
    {
        const QString path = dir.filePath(QStringLiteral("password"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("s3cr3t\n") != 7)
            qFatal("cannot write %s", qPrintable(path));
        file.close();
        // Applied after closing, because the file is created with the process default mode. The
        // return value is not checked.
        file.setPermissions(permissions);
        return path;
    }

private Q_SLOTS:
    // Gives each test a fresh temporary program directory, with XDG_CONFIG_HOME inside it. The
    // assertions that no settings file or autostart entry exists depend on these paths being new
    // for every test.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        SetProgramDir(m_dir->path());
        qputenv("XDG_CONFIG_HOME", m_dir->filePath(QStringLiteral("config")).toUtf8());
        TOpciones o;
        // Options start from TOpciones defaults with this language. Tests that compare against 25
        // for the port or 3 free slots rely on those defaults.
        o.Language = QStringLiteral("Español");
        // Keeps the active limit equal to the configured one, so the slot pool created below
        // matches the options.
        o.ActiveMaxThreads = o.MaxThreads;
        SetOptions(o);
        // The pool starts with MaxThreads free slots. The unwritable-file test expects 3 to
        // remain, which is this count unchanged.
        CreateDeliverySlots(o.MaxThreads);
        m_desktop = std::make_unique<RecordingDesktop>();
    }
    // The desktop goes first, then the slots, so every CreateDeliverySlots in init is paired with
    // one release.
    void cleanup()
    {
        m_desktop.reset();
        ReleaseDeliverySlots();
    }

    // One row per failing check: the field to set, the value, the exact error text, the tab
    // expected to be shown and the control expected to have focus.
    void checksShowTheirTextTabAndFocus_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("focus");  // empty: the focus does not move to the field
        using namespace texts;
        QTest::newRow("threads empty") << "txtMaxHilos" << "" << tr(Configuration100) << 0 << "txtMaxHilos";
        QTest::newRow("threads 0") << "txtMaxHilos" << "0" << tr(Configuration101) << 0 << "txtMaxHilos";
        // txtTiempoCerrar is disabled at creation, as enablingRules shows. Its value is still
        // checked, but the focus cannot move to it.
        QTest::newRow("idle 14 in a grey box") << "txtTiempoCerrar" << "14" << tr(Configuration103) << 0 << "";
        QTest::newRow("log lines 0") << "txtMaxLinLog" << "0" << tr(Configuration105) << 0 << "";
        QTest::newRow("port empty") << "txtPuerto" << "" << tr(Configuration106) << 1 << "txtPuerto";
        QTest::newRow("port letters") << "txtPuerto" << "2a" << tr(Configuration106) << 1 << "txtPuerto";
        QTest::newRow("port 0") << "txtPuerto" << "0" << tr(Configuration107) << 1 << "txtPuerto";
        QTest::newRow("port 70000") << "txtPuerto" << "70000" << tr(Configuration107) << 1 << "txtPuerto";
        QTest::newRow("time-out 4") << "txtTimeout" << "4" << tr(Configuration113) << 1 << "txtTimeout";
        QTest::newRow("time-out 31") << "txtTimeout" << "31" << tr(Configuration113) << 1 << "txtTimeout";
        QTest::newRow("DNS time-out 4") << "txtDNSTimeout" << "4" << tr(Configuration113) << 1 << "txtDNSTimeout";
        // A leading blank gets its own message, distinct from the out-of-range one used for 4.
        QTest::newRow("DNS time-out blank") << "txtDNSTimeout" << " 6" << tr(Configuration112) << 1 << "txtDNSTimeout";
        QTest::newRow("retries 0") << "txtMaxReintentos" << "0" << tr(Configuration111) << 0 << "txtMaxReintentos";
        const QString line = tr(Configuration114) + u'\r';
        // The empty line and "A: b" pass, so only the line without a colon is named.
        QTest::newRow("header without colon")
            << "txtAddHeaders" << "A: b\n\nX-Server quickPost" << line + "X-Server quickPost\r\r" + tr(Configuration116) << 0 << "";
        QTest::newRow("network without slash")
            << "txtIpMask" << "192.168.1.0" << line + "192.168.1.0\r\r" + tr(Configuration115) << 0 << "";
        // The prefix-length form is refused, while the dotted-mask form passes in goodValuesPass.
        QTest::newRow("network with prefix length")
            << "txtIpMask" << "192.168.1.0/24" << line + "192.168.1.0/24\r\r" + tr(Configuration115) << 0 << "";
        // The trailing blank is kept in the quoted entry, so the text shows exactly what was
        // typed.
        QTest::newRow("server with a blank")
            << "txtServidoresDNS" << "10.0.0.1 " << line + "10.0.0.1 \r\r" + tr(Configuration120) << 0 << "";
    }
    // Shows the dialog and waits for exposure, because focus moves only take effect on a visible
    // window.
    void checksShowTheirTextTabAndFocus()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, text);
        QFETCH(int, tab);
        QFETCH(QString, focus);
        SettingsDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        setField(dialog, field, value);
        dialog.btnAceptarClick();
        const auto boxes = m_desktop->boxes();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].caption, QStringLiteral("Error"));
        QCOMPARE(boxes[0].text, text);
        // The box was shown modally, so the accept waited for it before returning.
        QVERIFY(boxes[0].waited);
        QCOMPARE(child<QTabWidget>(dialog, "Pestanyas")->currentIndex(), tab);
        // With an empty focus column, the test only asserts that focus is not on the faulty field.
        if (!focus.isEmpty())
            QCOMPARE(dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString(), focus);
        else
            QVERIFY(!dialog.focusWidget() || dialog.focusWidget()->objectName() != field);
        // A failed check leaves the dialog open and writes no settings file.
        QVERIFY(dialog.isVisible());
        QVERIFY(!QFile::exists(SettingsPath()));
    }

    // Values at the edges of their ranges, each expected to be accepted.
    void goodValuesPass_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::newRow("port 25") << "txtPuerto" << "25";
        QTest::newRow("port 65535") << "txtPuerto" << "65535";
        QTest::newRow("time-out 5") << "txtTimeout" << "5";
        QTest::newRow("time-out 30") << "txtDNSTimeout" << "30";
        QTest::newRow("network with mask") << "txtIpMask" << "192.168.1.0/255.255.255.0";
        QTest::newRow("headers with an empty line") << "txtAddHeaders" << "A: b\n\nC: d";
    }
    // The dialog is not shown, since no focus is checked. Accept must end Accepted.
    void goodValuesPass()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        SettingsDialog dialog;
        setField(dialog, field, value);
        dialog.btnAceptarClick();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Non-error boxes, such as the warning for a port other than 25, are tolerated. Only an
        // "Error" caption fails the test, and its text is put in the message.
        for (const auto &box : m_desktop->boxes())
            QVERIFY2(box.caption != QStringLiteral("Error"), qPrintable(box.text));
    }

    void chosenServersMustNotBeEmpty()
    {
        SettingsDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Choosing the set-servers option with no servers listed fails with an Information box,
        // not an Error one, on tab 1 with focus on the server list.
        child<QRadioButton>(dialog, "rbDNSEstablecer")->click();
        dialog.btnAceptarClick();
        QCOMPARE(m_desktop->boxes().size(), 1);
        QCOMPARE(m_desktop->boxes()[0].text, tr(texts::Dialogs006));
        QCOMPARE(m_desktop->boxes()[0].icon, RecordingDesktop::Icon::Information);
        QCOMPARE(child<QTabWidget>(dialog, "Pestanyas")->currentIndex(), 1);
        QCOMPARE(dialog.focusWidget()->objectName(), QStringLiteral("txtServidoresDNS"));

        // Only an empty line: every check passes and the configured list becomes empty.
        m_desktop->clear();
        // A single newline is not treated as an empty list by the check, yet it saves as an empty
        // list, written as an empty value rather than an absent key.
        setField(dialog, QStringLiteral("txtServidoresDNS"), QStringLiteral("\n"));
        dialog.btnAceptarClick();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(CurrentOptions()->DNSDetection);
        QVERIFY(CurrentOptions()->DNSServers.isEmpty());
        QCOMPARE(settingsValue("DNSServers"), QString());
    }

    // Warnings come before the autostart entry and the file; the slots follow the new limit.
    void acceptRunsItsStepsInOrder()
    {
        // Each waited box records caption, text, the Port key in the file and whether the
        // autostart entry exists, captured at the moment the box appears.
        QStringList seen;
        m_desktop->onWaitedBox([&](const RecordingDesktop::Box &box) {
            seen << box.caption + u'|' + box.text + u'|' + settingsValue("Port") + u'|'
                    + (QFile::exists(AutostartEntryPath()) ? u'A' : u'-');
        });
        SettingsDialog dialog;
        // Allowing others triggers the Configuration108 warning, and port 2525 triggers
        // Configuration109. Both are expected in that order.
        child<QCheckBox>(dialog, "chkAllowOthers")->setChecked(true);
        setField(dialog, QStringLiteral("txtPuerto"), QStringLiteral("2525"));
        setField(dialog, QStringLiteral("txtMaxHilos"), QStringLiteral("5"));
        // Trailing empty lines in the mask are dropped when saved, as the OthersIPMask comparison
        // shows.
        setField(dialog, QStringLiteral("txtIpMask"), QStringLiteral("10.0.0.0/255.0.0.0\n\n"));
        child<QCheckBox>(dialog, "chkStartWindows")->setChecked(true);
        dialog.btnAceptarClick();
        QCOMPARE(seen, QStringList({QStringLiteral("Aviso|") + tr(texts::Configuration108) + "|<none>|-",
                                    QStringLiteral("Aviso|") + tr(texts::Configuration109) + "|<none>|-"}));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(QFile::exists(AutostartEntryPath()));
        QCOMPARE(settingsValue("Port"), QStringLiteral("2525"));
        QCOMPARE(settingsValue("AllowOthers"), QStringLiteral("1"));
        QCOMPARE(settingsValue("OthersIPMask"), QStringLiteral("10.0.0.0/255.0.0.0"));
        QCOMPARE(CurrentOptions()->Port, 2525);
        QCOMPARE(CurrentOptions()->ActiveMaxThreads, 5);
        // The slot pool is resized to the new limit of 5, not left at the 3 from init.
        QCOMPARE(FreeDeliverySlots(), 5);
    }

    // With only a non-default port, exactly one warning appears. The thread limit of 2 still
    // reaches both the pool and the file.
    void onlyThePortWarnsOnce()
    {
        SettingsDialog dialog;
        setField(dialog, QStringLiteral("txtPuerto"), QStringLiteral("26"));
        setField(dialog, QStringLiteral("txtMaxHilos"), QStringLiteral("2"));
        dialog.btnAceptarClick();
        QCOMPARE(m_desktop->boxes().size(), 1);
        QCOMPARE(m_desktop->boxes()[0].text, tr(texts::Configuration109));
        QCOMPARE(FreeDeliverySlots(), 2);
        QCOMPARE(settingsValue("MaxThreads"), QStringLiteral("2"));
    }

    void acceptWithoutChangesWritesTheSameValues()
    {
        // Sets non-default values, then accepts untouched, so each key must be written back
        // unchanged.
        UpdateOptions([](TOpciones &o) {
            o.DNSTimeout = 7;
            o.Timeout = 9;
            o.Headers2Add = {QStringLiteral("X-A: 1"), QStringLiteral("X-B: 2")};
            o.FontName = QStringLiteral("Courier");
            o.FontSize = 11;
            // Colours are saved as decimal, so 0x0000FF reads back as "255".
            o.FontColor = 0x0000FF;
            o.FontStyles = 5;
            o.SmartHost = QStringLiteral("smtp.example.net");
            o.SmartHostPort = 2587;
            o.SmartHostSecurity = QStringLiteral("none");
            o.SmartHostUser = QStringLiteral("ana");
            o.TLSMode = QStringLiteral("off");
            o.HeloName = QStringLiteral("home.example.net");
            o.RetryDays = 12;
        });
        FakeSmartHost fake;
        SettingsDialog dialog(nullptr, fake.actions());
        dialog.btnAceptarClick();
        QVERIFY(fake.stored.isEmpty());  // an empty password box keeps the stored password
        QVERIFY(m_desktop->boxes().isEmpty());
        QCOMPARE(settingsValue("DNSTimeout"), QStringLiteral("7"));
        QCOMPARE(settingsValue("Timeout"), QStringLiteral("9"));
        QCOMPARE(settingsValue("Headers2Add"), QStringLiteral("X-A: 1|X-B: 2"));
        QCOMPARE(settingsValue("FontName"), QStringLiteral("Courier"));
        QCOMPARE(settingsValue("FontSize"), QStringLiteral("11"));
        QCOMPARE(settingsValue("FontColor"), QStringLiteral("255"));
        QCOMPARE(settingsValue("FontStyles"), QStringLiteral("5"));
        // SecondsForIdle and RetryLater are never set here, so their file values are the defaults,
        // written like any other key.
        QCOMPARE(settingsValue("SecondsForIdle"), QStringLiteral("15"));
        QCOMPARE(settingsValue("SmartHost"), QStringLiteral("smtp.example.net"));
        QCOMPARE(settingsValue("SmartHostPort"), QStringLiteral("2587"));
        QCOMPARE(settingsValue("SmartHostSecurity"), QStringLiteral("none"));
        QCOMPARE(settingsValue("SmartHostUser"), QStringLiteral("ana"));
        QCOMPARE(settingsValue("TLSMode"), QStringLiteral("off"));
        QCOMPARE(settingsValue("HeloName"), QStringLiteral("home.example.net"));
        QCOMPARE(settingsValue("RetryLater"), QStringLiteral("1"));
        QCOMPARE(settingsValue("RetryDays"), QStringLiteral("12"));
    }

    void cancelChangesNothing()
    {
        SettingsDialog dialog;
        setField(dialog, QStringLiteral("txtPuerto"), QStringLiteral("2525"));
        child<QCheckBox>(dialog, "chkStartWindows")->setChecked(true);
        // Escape rejects the dialog. The edited port and autostart box must leave the options, the
        // file and the autostart entry untouched.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(CurrentOptions()->Port, 25);
        QVERIFY(!QFile::exists(SettingsPath()));
        QVERIFY(!QFile::exists(AutostartEntryPath()));
    }

    void unwritableFileStopsBeforeTheSlots()
    {
        // A directory at the settings path makes the write fail, with the path itself left as
        // created here.
        QVERIFY(QDir().mkpath(SettingsPath()));  // a directory where the file should be
        SettingsDialog dialog;
        setField(dialog, QStringLiteral("txtMaxHilos"), QStringLiteral("6"));
        dialog.btnAceptarClick();
        QCOMPARE(m_desktop->boxes().size(), 1);
        QCOMPARE(m_desktop->boxes()[0].icon, RecordingDesktop::Icon::Error);
        QCOMPARE(CurrentOptions()->MaxThreads, 6);  // copied values stay in force
        // The pool keeps the 3 slots from init, so resizing happens only after a successful write,
        // although the options already hold 6.
        QCOMPARE(FreeDeliverySlots(), 3);
        QVERIFY(dialog.result() != QDialog::Accepted);
    }

    // Each row clicks one control from the creation state and lists what must then be enabled and
    // disabled. The "at creation" row clicks nothing.
    void enablingRules_data()
    {
        QTest::addColumn<QString>("click");
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<QStringList>("disabled");
        QTest::newRow("at creation") << QString() << QStringList{"txtServidoresDNS"} + QStringList{}
                                     << QStringList{"txtTiempoCerrar", "chkCancelClose", "txtTextoVentana", "lblMaxLog",
                                                    "txtMaxLinLog", "txtIpMask", "txtRemoveHeaders", "txtAddHeaders"}
                                     + QStringList{"txtSmartHostPort", "txtSmartHostPassword", "btnProbar"};
        // Ticking close-when-idle enables its time and cancel box and greys the window text.
        QTest::newRow("close when idle") << "chkCerrar" << QStringList{"txtTiempoCerrar", "chkCancelClose"}
                                         << QStringList{"txtTextoVentana"};
        QTest::newRow("log") << "chkUseLog" << QStringList{"lblMaxLog", "txtMaxLinLog"} << QStringList{};
        QTest::newRow("others") << "chkAllowOthers" << QStringList{"txtIpMask"} << QStringList{};
        QTest::newRow("remove headers") << "chkRemoveHeaders" << QStringList{"txtRemoveHeaders"} << QStringList{};
        QTest::newRow("add headers") << "chkAddHeaders" << QStringList{"txtAddHeaders"} << QStringList{};
        QTest::newRow("autodetect") << "rbDNSAutodetectar" << QStringList{} << QStringList{"txtServidoresDNS"};
        // Clicking chkRetryLater disables the days, so it starts ticked, matching the RetryLater
        // default of "1".
        QTest::newRow("retry later") << "chkRetryLater" << QStringList{} << QStringList{"lblRetryDays", "txtRetryDays"};
    }
    void enablingRules()
    {
        QFETCH(QString, click);
        QFETCH(QStringList, enabled);
        QFETCH(QStringList, disabled);
        // DNSDetection is forced true, so the creation state of the server list is the same in
        // every row.
        UpdateOptions([](TOpciones &o) { o.DNSDetection = true; });
        SettingsDialog dialog;
        if (!click.isEmpty())
            dialog.findChild<QAbstractButton *>(click)->click();
        for (const QString &name : enabled)
            QVERIFY2(dialog.findChild<QWidget *>(name)->isEnabled(), qPrintable(name));
        for (const QString &name : disabled)
            QVERIFY2(!dialog.findChild<QWidget *>(name)->isEnabled(), qPrintable(name));
    }

    // Each row: "field=value" settings of the delivery tab, then the text of the one box.
    void deliveryChecksShowTextTabAndFocusInOrder_data()
    {
        // Each entry is split at its first '=', so a value may itself contain '='.
        // "txtSmartHostPort=" sets an empty port.
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("focus");  // empty: the focus does not move to a field
        QTest::addColumn<int>("tab");
        using namespace texts;
        // Blanks and a ":port" suffix are both refused in the server name, since the port has its
        // own field.
        QTest::newRow("server with a blank") << QStringList{"txtSmartHost=smtp example.net"} << tr(Configuration053)
                                             << "txtSmartHost" << 3;
        QTest::newRow("server with a port") << QStringList{"txtSmartHost=smtp.example.net:587"} << tr(Configuration053)
                                            << "txtSmartHost" << 3;
        QTest::newRow("port empty") << QStringList{"txtSmartHostPort="} << tr(Configuration106) << "txtSmartHostPort" << 3;
        QTest::newRow("port 0") << QStringList{"txtSmartHostPort=0"} << tr(Configuration107) << "txtSmartHostPort" << 3;
        // With no server, the port is greyed but still checked. Focus cannot move there, so it is
        // not asserted.
        QTest::newRow("port 0 with no server: grey, still checked")
            << QStringList{"txtSmartHost=", "txtSmartHostPort=0"} << tr(Configuration107) << "" << 3;
        QTest::newRow("days letters") << QStringList{"txtRetryDays=x"} << tr(Configuration054) << "txtRetryDays" << 3;
        QTest::newRow("days 0") << QStringList{"txtRetryDays=0"} << tr(Configuration055) << "txtRetryDays" << 3;
        QTest::newRow("days 31") << QStringList{"txtRetryDays=31"} << tr(Configuration055) << "txtRetryDays" << 3;
        QTest::newRow("HELO with a blank") << QStringList{"txtHeloName=mail example.net"} << tr(Configuration056)
                                           << "txtHeloName" << 3;
        // A bracketed address literal must hold a valid IPv4 address. An octet of 300 is refused.
        QTest::newRow("HELO with a wrong address") << QStringList{"txtHeloName=[300.1.1.1]"} << tr(Configuration056)
                                                   << "txtHeloName" << 3;
        // A port the security cannot work on: both ends would wait for the other.
        QTest::newRow("465 with STARTTLS") << QStringList{"cbSmartHostSecurity=0", "txtSmartHostPort=465"}
                                           << tr(Configuration080) << "cbSmartHostSecurity" << 3;
        // The text names the port that was typed, as with 25 in the next row.
        QTest::newRow("587 with TLS") << QStringList{"cbSmartHostSecurity=1", "txtSmartHostPort=587"}
                                      << fmt(Configuration081, {"587"}) << "cbSmartHostSecurity" << 3;
        QTest::newRow("25 with TLS") << QStringList{"cbSmartHostSecurity=1", "txtSmartHostPort=25"}
                                     << fmt(Configuration081, {"25"}) << "cbSmartHostSecurity" << 3;
        QTest::newRow("password and file") << QStringList{"txtSmartHostPassword=pw", "txtSmartHostPasswordFile=/x"}
                                           << tr(Configuration057) << "txtSmartHostPassword" << 3;
        QTest::newRow("password without user") << QStringList{"txtSmartHostUser=", "txtSmartHostPassword=pw"}
                                               << tr(Configuration063) << "txtSmartHostUser" << 3;
        QTest::newRow("password file missing") << QStringList{"txtSmartHostPasswordFile=/nonexistent/pw"}
                                               << fmt(Log137, {"/nonexistent/pw"}) << "txtSmartHostPasswordFile" << 3;
        // Several faults: the first check in the accept order speaks, the other tabs' first.
        QTest::newRow("threads before days") << QStringList{"txtMaxHilos=0", "txtRetryDays=0"} << tr(Configuration101)
                                             << "txtMaxHilos" << 0;
        // The DNS list check runs before every delivery-tab check, so its box and tab 0 win.
        QTest::newRow("DNS servers before the server name")
            << QStringList{"txtServidoresDNS=10.0.0.1 ", "txtSmartHost=a b"}
            << tr(Configuration114) + "\r10.0.0.1 \r\r" + tr(Configuration120) << "" << 0;
        QTest::newRow("server name before port") << QStringList{"txtSmartHost=a b", "txtSmartHostPort=0"}
                                                 << tr(Configuration053) << "txtSmartHost" << 3;
        QTest::newRow("port before days") << QStringList{"txtSmartHostPort=0", "txtRetryDays=0"} << tr(Configuration107)
                                          << "txtSmartHostPort" << 3;
        QTest::newRow("days before HELO") << QStringList{"txtRetryDays=0", "txtHeloName=a b"} << tr(Configuration055)
                                          << "txtRetryDays" << 3;
        QTest::newRow("HELO before the password")
            << QStringList{"txtHeloName=a b", "txtSmartHostPassword=pw", "txtSmartHostPasswordFile=/x"}
            << tr(Configuration056) << "txtHeloName" << 3;
        // The password-with-file conflict is reported before the file is even looked for, as the
        // path does not exist.
        QTest::newRow("password and file before the file's mode")
            << QStringList{"txtSmartHostPassword=pw", "txtSmartHostPasswordFile=/nonexistent/pw"}
            << tr(Configuration057) << "txtSmartHostPassword" << 3;
    }
    void deliveryChecksShowTextTabAndFocusInOrder()
    {
        QFETCH(QStringList, fields);
        QFETCH(QString, text);
        QFETCH(QString, focus);
        QFETCH(int, tab);
        // A preset server and user keep the delivery fields enabled, so focus can move to them.
        UpdateOptions([](TOpciones &o) {
            o.SmartHost = QStringLiteral("smtp.example.net");
            o.SmartHostUser = QStringLiteral("ana");
        });
        FakeSmartHost fake;
        SettingsDialog dialog(nullptr, fake.actions());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (const QString &field : fields)
            setField(dialog, field.section(u'=', 0, 0), field.section(u'=', 1));
        dialog.btnAceptarClick();
        const auto boxes = m_desktop->boxes();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].caption, QStringLiteral("Error"));
        QCOMPARE(boxes[0].text, text);
        QCOMPARE(child<QTabWidget>(dialog, "Pestanyas")->currentIndex(), tab);
        if (!focus.isEmpty())
            QCOMPARE(dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString(), focus);
        QVERIFY(dialog.isVisible());
        // Whatever the check, the keyring is not touched.
        QVERIFY(fake.stored.isEmpty());
        QVERIFY(!QFile::exists(SettingsPath()));
    }

    // Only a file its owner alone may read is taken, as delivery reads it.
    void passwordFileNeedsMode0600()
    {
        QTemporaryDir dir;
        // Group-readable gets the same Log137 text as a missing file.
        const QString path = writePasswordFile(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        SettingsDialog dialog;
        setField(dialog, QStringLiteral("txtSmartHostPasswordFile"), path);
        dialog.btnAceptarClick();
        QCOMPARE(m_desktop->boxes().size(), 1);
        QCOMPARE(m_desktop->boxes()[0].text, fmt(texts::Log137, {path}));

        m_desktop->clear();
        // The same dialog is accepted once the mode is owner read and write only, and the path is
        // saved.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        dialog.btnAceptarClick();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(settingsValue("SmartHostPasswordFile"), path);
    }

    // The delivery tab's values reach the record and the file; blanks at the ends are dropped.
    void deliveryValuesAreSaved_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("helo");
        // Blanks around the server are trimmed. Bare IPv4 and IPv6 servers pass, and HELO accepts
        // bracketed literals, including the IPv6 form.
        QTest::newRow("names") << " smtp.example.net " << "home.example.net";
        QTest::newRow("IPv4 and its literal") << "192.0.2.7" << "[192.0.2.1]";
        QTest::newRow("IPv6 and its literal") << "2001:db8::25" << "[IPv6:2001:db8::1]";
    }
    void deliveryValuesAreSaved()
    {
        QFETCH(QString, server);
        QFETCH(QString, helo);
        SettingsDialog dialog;
        setField(dialog, QStringLiteral("txtSmartHost"), server);
        setField(dialog, QStringLiteral("txtSmartHostPort"), QStringLiteral("465"));
        // Index 1 saves as "tls", and 465 is the port that agrees with it.
        child<QComboBox>(dialog, "cbSmartHostSecurity")->setCurrentIndex(1);
        setField(dialog, QStringLiteral("txtSmartHostUser"), QStringLiteral("ana@example.net"));
        // Index 1 of the TLS mode saves as "required". Index 0 is "opportunistic" and index 3 is
        // "verify", as later tests show.
        child<QComboBox>(dialog, "cbTLSMode")->setCurrentIndex(1);
        setField(dialog, QStringLiteral("txtHeloName"), helo);
        child<QCheckBox>(dialog, "chkRetryLater")->setChecked(false);
        // 30 is the top of the accepted range; 31 is refused.
        setField(dialog, QStringLiteral("txtRetryDays"), QStringLiteral("30"));
        dialog.btnAceptarClick();
        QVERIFY(m_desktop->boxes().isEmpty());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const OptionsSnapshot o = CurrentOptions();
        QCOMPARE(o->SmartHost, server.trimmed());
        QCOMPARE(o->SmartHostPort, 465);
        QCOMPARE(o->SmartHostSecurity, QStringLiteral("tls"));
        QCOMPARE(o->SmartHostUser, QStringLiteral("ana@example.net"));
        QCOMPARE(o->TLSMode, QStringLiteral("required"));
        QCOMPARE(o->HeloName, helo);
        QCOMPARE(o->RetryLater, false);
        QCOMPARE(o->RetryDays, 30);
        QCOMPARE(settingsValue("SmartHost"), server.trimmed());
        QCOMPARE(settingsValue("SmartHostPort"), QStringLiteral("465"));
        QCOMPARE(settingsValue("SmartHostSecurity"), QStringLiteral("tls"));
        QCOMPARE(settingsValue("SmartHostUser"), QStringLiteral("ana@example.net"));
        // With no password file, the key is still written, empty.
        QCOMPARE(settingsValue("SmartHostPasswordFile"), QString());
        QCOMPARE(settingsValue("TLSMode"), QStringLiteral("required"));
        QCOMPARE(settingsValue("HeloName"), helo);
        QCOMPARE(settingsValue("RetryLater"), QStringLiteral("0"));
        QCOMPARE(settingsValue("RetryDays"), QStringLiteral("30"));
        // Read back as delivery will read it.
        LoadOptions();
        QCOMPARE(CurrentOptions()->SmartHost, server.trimmed());
        QCOMPARE(CurrentOptions()->HeloName, helo);
    }

    // Ticked: every local user may send with the user's account ("all"); not ticked: "own".
    void localUsersBoxSavesOwnOrAll()
    {
        // Each pass starts from what the previous accept saved. "all" shows ticked, the click
        // saves "own", and then "own" shows unticked and the click saves "all".
        UpdateOptions([](TOpciones &o) { o.LocalUsers = QStringLiteral("all"); });
        for (const char *expected : {"own", "all"}) {
            SettingsDialog dialog;
            auto *box = child<QCheckBox>(dialog, "chkLocalUsers");
            QCOMPARE(box->isChecked(), QByteArray(expected) == "own");
            box->setChecked(!box->isChecked());
            dialog.btnAceptarClick();
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QCOMPARE(settingsValue("LocalUsers"), QString::fromLatin1(expected));
            QCOMPARE(CurrentOptions()->LocalUsers, QString::fromLatin1(expected));
        }
    }

    // The verified TLS mode and the trust in the DNS servers' validation are saved and shown again.
    void verifiedTlsChoicesAreSaved()
    {
        // Each pass saves, reloads the file and opens a second dialog, which must show the same
        // mode index and checkbox.
        for (const bool trusted : {true, false}) {
            SettingsDialog dialog;
            auto *mode = child<QComboBox>(dialog, "cbTLSMode");
            // Exactly four TLS modes are offered.
            QCOMPARE(mode->count(), 4);
            mode->setCurrentIndex(trusted ? 3 : 0);
            child<QCheckBox>(dialog, "chkDNSSECTrusted")->setChecked(trusted);
            dialog.btnAceptarClick();
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
            QCOMPARE(settingsValue("TLSMode"), QLatin1String(trusted ? "verify" : "opportunistic"));
            QCOMPARE(settingsValue("DNSSECTrusted"), QLatin1String(trusted ? "1" : "0"));
            LoadOptions();
            QCOMPARE(CurrentOptions()->DNSSECTrusted, trusted);
            SettingsDialog again;
            QCOMPARE(child<QComboBox>(again, "cbTLSMode")->currentIndex(), trusted ? 3 : 0);
            QCOMPARE(child<QCheckBox>(again, "chkDNSSECTrusted")->isChecked(), trusted);
        }
    }

    // A value the lists do not know shows as their first item and is written back as it.
    void unknownListValuesShowTheDefault()
    {
        // Values the combos do not list fall back to index 0 and are saved as that item's value,
        // replacing the unknown ones.
        UpdateOptions([](TOpciones &o) {
            o.SmartHostSecurity = QStringLiteral("ssl");
            o.TLSMode = QStringLiteral("maybe");
        });
        SettingsDialog dialog;
        QCOMPARE(child<QComboBox>(dialog, "cbSmartHostSecurity")->currentIndex(), 0);
        QCOMPARE(child<QComboBox>(dialog, "cbTLSMode")->currentIndex(), 0);
        dialog.btnAceptarClick();
        QCOMPARE(settingsValue("SmartHostSecurity"), QStringLiteral("starttls"));
        QCOMPARE(settingsValue("TLSMode"), QStringLiteral("opportunistic"));
    }

    // The password goes to the keyring after every check and before the warnings and
    // the file, under the user and server shown; the file never holds it.
    void typedPasswordIsStoredBeforeTheFileAndNeverInIt()
    {
        QStringList seen;
        FakeSmartHost fake;
        m_desktop->onWaitedBox([&](const RecordingDesktop::Box &box) {
            // For each waited box, records the number of keyring stores so far and the SmartHost
            // key in the file.
            seen << box.text + u'|' + QString::number(fake.stored.size()) + u'|' + settingsValue("SmartHost");
        });
        SettingsDialog dialog(nullptr, fake.actions());
        setField(dialog, QStringLiteral("txtSmartHost"), QStringLiteral("smtp.example.net"));
        setField(dialog, QStringLiteral("txtSmartHostUser"), QStringLiteral("ana"));
        // A password with a blank and non-ASCII letters is stored exactly as typed.
        setField(dialog, QStringLiteral("txtSmartHostPassword"), QStringLiteral("Zq7 pässwörd"));
        // A non-default port forces a waited warning, which places the keyring store before the
        // warnings.
        setField(dialog, QStringLiteral("txtPuerto"), QStringLiteral("2525"));
        // While the keyring works the dialog takes no input and Cancel waits.
        bool enabledDuringStore = true;
        // Runs inside the store call. It records whether the dialog is enabled and tries to reject
        // it.
        fake.duringStore = [&] {
            enabledDuringStore = dialog.isEnabled();
            dialog.reject();
        };
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        dialog.btnAceptarClick();
        QVERIFY(!enabledDuringStore);
        // The reject during the store had no effect, and the dialog is enabled again afterwards.
        QCOMPARE(rejected.count(), 0);
        QVERIFY(dialog.isEnabled());
        QCOMPARE(fake.stored, QStringList{QStringLiteral("ana@smtp.example.net=Zq7 pässwörd")});
        // The warning saw one stored password and no SmartHost in the file yet.
        QCOMPARE(seen, QStringList{tr(texts::Configuration109) + "|1|<none>"});
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QFile file(SettingsPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.contains("SmartHost=smtp.example.net"));
        // The file holds the server but no part of the password.
        QVERIFY(!bytes.contains("Zq7"));
    }

    void keyringFailureStopsTheAccept()
    {
        FakeSmartHost fake;
        fake.storeResult = false;
        SettingsDialog dialog(nullptr, fake.actions());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        setField(dialog, QStringLiteral("txtSmartHost"), QStringLiteral("smtp.example.net"));
        setField(dialog, QStringLiteral("txtSmartHostUser"), QStringLiteral("ana"));
        setField(dialog, QStringLiteral("txtSmartHostPassword"), QStringLiteral("pw"));
        setField(dialog, QStringLiteral("txtPuerto"), QStringLiteral("2525"));
        dialog.btnAceptarClick();
        // After a refused store, nothing is applied or written, and focus returns to the password.
        QCOMPARE(m_desktop->boxes().size(), 1);  // no port warning: nothing was applied
        QCOMPARE(m_desktop->boxes()[0].text, fmt(texts::Configuration058, {"no keyring here"}));
        QCOMPARE(m_desktop->boxes()[0].icon, RecordingDesktop::Icon::Error);
        QCOMPARE(dialog.focusWidget()->objectName(), QStringLiteral("txtSmartHostPassword"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(CurrentOptions()->SmartHost, QString());
        QVERIFY(!QFile::exists(SettingsPath()));
    }

    // The test runs off the UI thread with what the tab shows, and reports in one box.
    void testReportsInABox_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("icon");
        using namespace texts;
        const int information = int(RecordingDesktop::Icon::Information);
        // With no user the report names only the server. Both login rows name server and user, and
        // a refusal shows the server's reply with an Error icon.
        QTest::newRow("no login") << "" << "" << true << fmt(Configuration060, {"smtp.example.net"}) << information;
        QTest::newRow("login with the stored password")
            << "ana" << "" << true << fmt(Configuration061, {"smtp.example.net", "ana"}) << information;
        QTest::newRow("login with a typed password")
            << "ana" << "typed" << true << fmt(Configuration061, {"smtp.example.net", "ana"}) << information;
        QTest::newRow("refused") << "ana" << "typed" << false
                                 << fmt(Configuration062, {"smtp.example.net", "5.7.8 Bad credentials"})
                                 << int(RecordingDesktop::Icon::Error);
    }
    void testReportsInABox()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        QFETCH(int, icon);
        FakeSmartHost fake;
        fake.testResult = ok;
        fake.failure = ok ? QString() : QStringLiteral("5.7.8 Bad credentials");
        // Takes every permit, so the fake's test call blocks until they are given back.
        QVERIFY(fake.release.tryAcquire(1000));  // held until the dialog is seen busy
        SettingsDialog dialog(nullptr, fake.actions());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        setField(dialog, QStringLiteral("txtSmartHost"), QStringLiteral("smtp.example.net"));
        setField(dialog, QStringLiteral("txtSmartHostPort"), QStringLiteral("2587"));
        setField(dialog, QStringLiteral("txtSmartHostUser"), user);
        setField(dialog, QStringLiteral("txtSmartHostPassword"), password);
        setField(dialog, QStringLiteral("txtHeloName"), QStringLiteral("home.example.net"));
        auto *button = child<QPushButton>(dialog, "btnProbar");
        QVERIFY(button->isEnabled());
        button->click();
        // While the test runs, the button is disabled and the cursor is busy.
        QVERIFY(dialog.smartHostTestRunning());
        QVERIFY(!button->isEnabled());
        QCOMPARE(dialog.cursor().shape(), Qt::BusyCursor);
        button->click();  // a second press while one runs does nothing
        QTest::qWait(20);  // the UI thread goes on meanwhile
        QVERIFY(m_desktop->boxes().isEmpty());

        // Releasing the permits lets the blocked call finish. QTRY_VERIFY then spins the event
        // loop until the dialog has taken the result.
        fake.release.release(1000);
        QTRY_VERIFY(!dialog.smartHostTestRunning());
        // Only one test call was made despite the second click.
        QCOMPARE(fake.finished.load(), 1);
        QCOMPARE(m_desktop->boxes().size(), 1);
        QCOMPARE(m_desktop->boxes()[0].caption, tr(texts::Configuration059));
        QCOMPARE(m_desktop->boxes()[0].text, text);
        QCOMPARE(int(m_desktop->boxes()[0].icon), icon);
        QVERIFY(button->isEnabled());
        QCOMPARE(dialog.cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(fake.testedAccounts[0].Server, QStringLiteral("smtp.example.net"));
        QCOMPARE(fake.testedAccounts[0].Port, 2587);
        QCOMPARE(fake.testedAccounts[0].User, user);
        QCOMPARE(fake.tested[0].HeloName, QStringLiteral("home.example.net"));
        // An empty password box reaches the test as nullopt, and a typed one as its value.
        QCOMPARE(fake.typed[0], password.isEmpty() ? std::nullopt : std::optional(password));
        // A test changes nothing.
        QCOMPARE(CurrentOptions()->SmartHost, QString());
        QVERIFY(fake.stored.isEmpty());
        QVERIFY(!QFile::exists(SettingsPath()));
    }

    void testNeedsAServerName()
    {
        FakeSmartHost fake;
        SettingsDialog dialog(nullptr, fake.actions());
        setField(dialog, QStringLiteral("txtSmartHost"), QStringLiteral("smtp example.net"));
        // An invalid server is refused before any test starts, so the fake's test never runs.
        dialog.btnProbarClick();
        QCOMPARE(m_desktop->boxes().size(), 1);
        QCOMPARE(m_desktop->boxes()[0].text, tr(texts::Configuration053));
        QVERIFY(!dialog.smartHostTestRunning());
        // Gives any stray worker time to run before asserting that none did.
        QTest::qWait(20);
        QCOMPARE(fake.finished.load(), 0);
    }

    // A dialog closed while its test runs: the result is dropped, nothing is shown.
    void testOutlivesItsDialog()
    {
        FakeSmartHost fake;
        // Holds the test call, so the dialog can be destroyed while it runs.
        QVERIFY(fake.release.tryAcquire(1000));
        auto dialog = std::make_unique<SettingsDialog>(nullptr, fake.actions());
        setField(*dialog, QStringLiteral("txtSmartHost"), QStringLiteral("smtp.example.net"));
        dialog->btnProbarClick();
        QVERIFY(dialog->smartHostTestRunning());
        // The dialog is destroyed with the call still blocked. The fake, declared earlier, lives
        // on for the worker.
        dialog.reset();
        fake.release.release(1000);
        QTRY_COMPARE(fake.finished.load(), 1);
        // Extra event-loop time for any queued result, which must not produce a box.
        QTest::qWait(50);
        QVERIFY(m_desktop->boxes().isEmpty());
    }

    // Without a smarthost its fields are grey and the TLS mode for exchangers applies.
    void smartHostFieldsFollowTheServer()
    {
        SettingsDialog dialog;
        // All smarthost controls stay greyed while the server is empty. The TLS mode is enabled
        // only when no server is set.
        const QStringList smartHostFields{"txtSmartHostPort", "cbSmartHostSecurity", "txtSmartHostUser",
                                          "txtSmartHostPassword", "txtSmartHostPasswordFile", "btnProbar"};
        for (const QString &name : smartHostFields)
            QVERIFY2(!dialog.findChild<QWidget *>(name)->isEnabled(), qPrintable(name));
        QVERIFY(child<QComboBox>(dialog, "cbTLSMode")->isEnabled());
        // Setting the text alone enables the smarthost fields and greys the TLS mode.
        setField(dialog, QStringLiteral("txtSmartHost"), QStringLiteral("smtp.example.net"));
        for (const QString &name : smartHostFields)
            QVERIFY2(dialog.findChild<QWidget *>(name)->isEnabled(), qPrintable(name));
        QVERIFY(!child<QComboBox>(dialog, "cbTLSMode")->isEnabled());
    }

    // Choosing the security moves the port between the two usual ones, and leaves any other.
    void securityChoiceSuggestsItsPort_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("security");
        QTest::addColumn<QString>("expected");
        // Security index 1 moves 587 to 465, and index 0 moves 465 to 587. Other ports, or index
        // 2, leave the port as typed.
        QTest::newRow("587 to TLS") << "587" << 1 << "465";
        QTest::newRow("465 to STARTTLS") << "465" << 0 << "587";
        QTest::newRow("2525 to TLS") << "2525" << 1 << "2525";
        QTest::newRow("587 to none") << "587" << 2 << "587";
    }
    void securityChoiceSuggestsItsPort()
    {
        QFETCH(QString, port);
        QFETCH(int, security);
        QFETCH(QString, expected);
        UpdateOptions([](TOpciones &o) { o.SmartHost = QStringLiteral("smtp.example.net"); });
        SettingsDialog dialog;
        setField(dialog, QStringLiteral("txtSmartHostPort"), port);
        auto *box = child<QComboBox>(dialog, "cbSmartHostSecurity");
        box->setCurrentIndex(security);
        // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the
        // test emits it to run the dialog's handler.
        Q_EMIT box->activated(security);
        QCOMPARE(child<QLineEdit>(dialog, "txtSmartHostPort")->text(), expected);
    }

    // The account editor's checks, one box each, and the focus on the field to mend.
    void accountEditorChecks_data()
    {
        QTest::addColumn<QStringList>("fields");  // name=value
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("focus");
        using namespace texts;
        // " , " holds no sender once split, so it counts as none given.
        QTest::newRow("no sender") << QStringList{"txtSenders= , "} << tr(Configuration445) << "txtSenders";
        // "@ok.example" passes, and the entry with a blank is named in the text.
        QTest::newRow("bad sender") << QStringList{"txtSenders=@ok.example, ana perez@x.example"}
                                    << fmt(Configuration444, {"ana perez@x.example"}) << "txtSenders";
        QTest::newRow("bad server") << QStringList{"txtServer=smtp example"} << tr(Configuration053) << "txtServer";
        QTest::newRow("port not a number") << QStringList{"txtPort=58x"} << tr(Configuration106) << "txtPort";
        QTest::newRow("port out of range") << QStringList{"txtPort=70000"} << tr(Configuration107) << "txtPort";
        // Port 465 alone fails with Configuration080, so the editor's default security is the one
        // that clashes with 465.
        QTest::newRow("465 with STARTTLS") << QStringList{"txtPort=465"} << tr(Configuration080) << "cbSecurity";
        QTest::newRow("587 with TLS") << QStringList{"cbSecurity=1", "txtPort=587"}
                                      << fmt(Configuration081, {"587"}) << "cbSecurity";
        QTest::newRow("password and file") << QStringList{"txtPassword=pw", "txtPasswordFile=/x/pw"}
                                           << tr(Configuration451) << "txtPassword";
        QTest::newRow("password without user") << QStringList{"txtUser=", "txtPassword=pw"} << tr(Configuration063)
                                               << "txtUser";
        QTest::newRow("oauth2 without client id") << QStringList{"cbAuth=1", "cbProvider=0"} << tr(Configuration446)
                                                  << "txtClientID";
        // An http token URL is reported with the same text and focus as a missing client id.
        QTest::newRow("oauth2 with http token URL")
            << QStringList{"cbAuth=1", "cbProvider=2", "txtClientID=id", "txtAuthorizeURL=https://a.example/auth",
                           "txtTokenURL=http://a.example/token"}
            << tr(Configuration446) << "txtClientID";
    }
    void accountEditorChecks()
    {
        QFETCH(QStringList, fields);
        QFETCH(QString, text);
        QFETCH(QString, focus);
        // A valid sender, server and user, so only each row's fields can fail.
        TAccount a;
        a.Senders = {QStringLiteral("@ok.example")};
        a.Server = QStringLiteral("smtp.example.net");
        a.User = QStringLiteral("ana");
        AccountDialog editor(a);
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        for (const QString &field : fields)
            setField(editor, field.section(u'=', 0, 0), field.section(u'=', 1));
        // accept() is called directly. The result stays at its initial Rejected value because a
        // check refused.
        editor.accept();
        QCOMPARE(editor.result(), int(QDialog::Rejected));
        QCOMPARE(m_desktop->boxes().size(), 1);
        QCOMPARE(m_desktop->boxes()[0].text, text);
        QCOMPARE(editor.focusWidget() ? editor.focusWidget()->objectName() : QString(), focus);
    }

    // A preset fills the endpoints and scopes; the client id stays the user's.
    void providerPresetFillsTheEndpoints()
    {
        AccountDialog editor(TAccount{});
        setField(editor, QStringLiteral("cbAuth"), QStringLiteral("1"));
        setField(editor, QStringLiteral("txtClientID"), QStringLiteral("my-id"));
        auto *provider = child<QComboBox>(editor, "cbProvider");
        // Preset 1 fills the token URL and scopes. The typed client id stays, the provider saves
        // as "microsoft", and the password field is hidden for OAuth.
        provider->setCurrentIndex(1);
        Q_EMIT provider->activated(1);
        QVERIFY(child<QLineEdit>(editor, "txtTokenURL")->text().startsWith(QLatin1String("https://login.microsoftonline.com/")));
        QVERIFY(child<QLineEdit>(editor, "txtScopes")->text().contains(QLatin1String("SMTP.Send")));
        QCOMPARE(child<QLineEdit>(editor, "txtClientID")->text(), QStringLiteral("my-id"));
        QCOMPARE(editor.account().OAuthProvider, QStringLiteral("microsoft"));
        QVERIFY(!child<QLineEdit>(editor, "txtPassword")->isVisibleTo(&editor));
    }

    // An account added through the editor reaches the file at "Aceptar"; its
    // typed password goes to its own keyring entry, never into the file.
    void accountAddedEditedRemoved()
    {
        FakeSmartHost fake;
        SettingsDialog dialog(nullptr, fake.actions());
        // Schedules a zero-delay timer that fires inside the editor's modal loop. It fills the
        // editor, re-emits activated for the chosen provider and accepts. It must be called before
        // the click that opens the editor.
        const auto editWith = [&](const QStringList &fields) {
            QTimer::singleShot(0, [fields] {
                auto *editor = qobject_cast<AccountDialog *>(QApplication::activeModalWidget());
                // A failed QVERIFY here only leaves the lambda, but it still fails the test.
                QVERIFY(editor);
                for (const QString &field : fields)
                    setField(*editor, field.section(u'=', 0, 0), field.section(u'=', 1));
                // A provider chosen by the user fills its endpoints.
                auto *provider = child<QComboBox>(*editor, "cbProvider");
                Q_EMIT provider->activated(provider->currentIndex());
                editor->accept();
            });
        };
        // Senders are shown lowercased in column 1, and column 3 shows the Configuration038
        // status.
        editWith({"txtName=Trabajo", "txtSenders=Ana@Work.example, @work.example", "txtServer=smtp.work.example",
                  "txtUser=ana", "txtPassword=w0rk"});
        dialog.btnAccountAddClick();
        auto *list = child<QTreeWidget>(dialog, "lstAccounts");
        QCOMPARE(list->topLevelItemCount(), 1);
        QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("ana@work.example, @work.example"));
        QCOMPARE(list->topLevelItem(0)->text(3), tr(texts::Configuration038));
        editWith({"txtName=Casa", "txtSenders=@home.example", "txtServer=smtp.home.example", "txtUser=ana",
                  "cbAuth=1", "cbProvider=0", "txtClientID=cid"});
        dialog.btnAccountAddClick();
        QCOMPARE(list->topLevelItemCount(), 2);
        QVERIFY(fake.stored.isEmpty());  // nothing kept before "Aceptar"
        dialog.btnAceptarClick();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // Only the first account's typed password is stored, under its own user and server. The
        // OAuth account has none.
        QCOMPARE(fake.stored, QStringList{QStringLiteral("ana@smtp.work.example=w0rk")});
        const QList<TAccount> accounts = CurrentOptions()->Accounts;
        QCOMPARE(accounts.size(), 2);
        // Provider 0, filled through activated, supplies the second account's token URL.
        QCOMPARE(accounts[1].OAuthTokenURL, QStringLiteral("https://oauth2.googleapis.com/token"));
        QFile file(SettingsPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Accounts are written as numbered sections from 1, in list order, with CRLF line ends.
        QVERIFY(bytes.contains("[Account1]\r\nName=Trabajo\r\n"));
        QVERIFY(bytes.contains("[Account2]\r\nName=Casa\r\n"));
        QVERIFY(!bytes.contains("w0rk"));

        // Removed in a new showing: its section goes at "Aceptar".
        SettingsDialog again(nullptr, fake.actions());
        auto *rows = child<QTreeWidget>(again, "lstAccounts");
        rows->setCurrentItem(rows->topLevelItem(0));
        again.btnAccountRemoveClick();
        QCOMPARE(rows->topLevelItemCount(), 1);
        again.btnAceptarClick();
        QCOMPARE(CurrentOptions()->Accounts.size(), 1);
        QCOMPARE(CurrentOptions()->Accounts[0].Name, QStringLiteral("Casa"));
        file.close();  // the file was replaced: read the new one
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("[Account2]"));
    }

    // "Iniciar sesión…" for an OAuth account: the token is kept as its secret at
    // once; a failed sign-in keeps nothing and says why. A row whose grant was
    // taken back says so.
    void signInKeepsTheToken()
    {
        TAccount a;
        a.Name = QStringLiteral("Casa");
        a.Senders = {QStringLiteral("@home.example")};
        a.Server = QStringLiteral("smtp.home.example");
        a.User = QStringLiteral("ana");
        a.Auth = QStringLiteral("oauth2");
        UpdateOptions([&](TOpciones &o) { o.Accounts = {a}; });
        // Clears refusals from any other test, then records an invalid_grant refusal for this
        // login, so the row shows Configuration430.
        ForgetLoginRefusals();
        LoginRefused(MakeAccountLogin(a.Server, a.Port, a.User, QStringLiteral("old token")), 0, QStringLiteral("invalid_grant"));
        FakeSmartHost fake;
        SettingsDialog dialog(nullptr, fake.actions());
        auto *list = child<QTreeWidget>(dialog, "lstAccounts");
        QCOMPARE(list->topLevelItem(0)->text(3), tr(texts::Configuration430));
        // Sign-in is disabled until a row is selected.
        QVERIFY(!child<QPushButton>(dialog, "btnAccountSignIn")->isEnabled());
        list->setCurrentItem(list->topLevelItem(0));
        QVERIFY(child<QPushButton>(dialog, "btnAccountSignIn")->isEnabled());
        dialog.btnAccountSignInClick();
        // With no token set, the first sign-in fails and shows the fake's error. value(0) yields a
        // default Box if none was recorded, instead of crashing.
        QCOMPARE(m_desktop->boxes().value(0).text, fmt(texts::Configuration449, {"consent refused"}));
        QVERIFY(fake.stored.isEmpty());
        // The second sign-in stores the token at once under user@server, and its box names the
        // account.
        fake.signInToken = QStringLiteral("1//refresh");
        dialog.btnAccountSignInClick();
        QCOMPARE(fake.stored, QStringList{QStringLiteral("ana@smtp.home.example=1//refresh")});
        QCOMPARE(fake.signedIn.size(), 2);
        QCOMPARE(fake.signedIn[0].Server, a.Server);
        QCOMPARE(m_desktop->boxes().value(1).text, fmt(texts::Configuration448, {"Casa"}));
        // Clears the refusals again, so later tests start without them.
        ForgetLoginRefusals();
    }

    void cancelCloseNeedsCloseWhenIdle()
    {
        // With both flags set the window text starts enabled. Unticking close-when-idle greys both
        // the cancel box and the text.
        UpdateOptions([](TOpciones &o) {
            o.CloseWhenIdle = true;
            o.CancelClose = true;
        });
        SettingsDialog dialog;
        QVERIFY(child<QLineEdit>(dialog, "txtTextoVentana")->isEnabled());
        child<QCheckBox>(dialog, "chkCerrar")->click();
        QVERIFY(!child<QCheckBox>(dialog, "chkCancelClose")->isEnabled());
        QVERIFY(!child<QLineEdit>(dialog, "txtTextoVentana")->isEnabled());
    }
};

// QTEST_MAIN supplies main with an application object. The .moc include below is needed because a
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(SettingsDialogTest)
#include "tst_settings_dialog.moc"
