// The settings dialog: its checks (text, tab and focus), the accept steps in
// their order, the enabling rules, and Cancel. Offscreen; boxes are recorded.
#include "RecordingDesktop.h"
#include "core/IniFile.h"
#include "core/Options.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "ui/SettingsDialog.h"
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;
using test::RecordingDesktop;

class SettingsDialogTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordingDesktop> m_desktop;

    template <typename W> static W *child(QDialog &d, const char *name)
    {
        W *w = d.findChild<W *>(QLatin1String(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    static void setField(QDialog &d, const QString &name, const QString &value)
    {
        if (auto *edit = d.findChild<QLineEdit *>(name))
            edit->setText(value);
        else if (auto *box = d.findChild<QPlainTextEdit *>(name))
            box->setPlainText(value);
        else
            qFatal("no field %s", qPrintable(name));
    }
    QString settingsValue(const char *key) const
    {
        return IniFile(SettingsPath()).readString(QStringLiteral("Configuration"), QLatin1String(key), QStringLiteral("<none>"));
    }
    static QString tr(const TextEntry &e) { return QString::fromUtf8(e.defaultText); }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        SetProgramDir(m_dir->path());
        qputenv("XDG_CONFIG_HOME", m_dir->filePath(QStringLiteral("config")).toUtf8());
        TOpciones o;
        o.Language = QStringLiteral("Español");
        o.ActiveMaxThreads = o.MaxThreads;
        SetOptions(o);
        CreateDeliverySlots(o.MaxThreads);
        m_desktop = std::make_unique<RecordingDesktop>();
    }
    void cleanup()
    {
        m_desktop.reset();
        ReleaseDeliverySlots();
    }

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
        QTest::newRow("idle 14 in a grey box") << "txtTiempoCerrar" << "14" << tr(Configuration103) << 0 << "";
        QTest::newRow("log lines 0") << "txtMaxLinLog" << "0" << tr(Configuration105) << 0 << "";
        QTest::newRow("port empty") << "txtPuerto" << "" << tr(Configuration106) << 1 << "txtPuerto";
        QTest::newRow("port letters") << "txtPuerto" << "2a" << tr(Configuration106) << 1 << "txtPuerto";
        QTest::newRow("port 0") << "txtPuerto" << "0" << tr(Configuration107) << 1 << "txtPuerto";
        QTest::newRow("port 70000") << "txtPuerto" << "70000" << tr(Configuration107) << 1 << "txtPuerto";
        QTest::newRow("time-out 4") << "txtTimeout" << "4" << tr(Configuration113) << 1 << "txtTimeout";
        QTest::newRow("time-out 31") << "txtTimeout" << "31" << tr(Configuration113) << 1 << "txtTimeout";
        QTest::newRow("DNS time-out 4") << "txtDNSTimeout" << "4" << tr(Configuration113) << 1 << "txtDNSTimeout";
        QTest::newRow("DNS time-out blank") << "txtDNSTimeout" << " 6" << tr(Configuration112) << 1 << "txtDNSTimeout";
        QTest::newRow("retries 0") << "txtMaxReintentos" << "0" << tr(Configuration111) << 0 << "txtMaxReintentos";
        const QString line = tr(Configuration114) + u'\r';
        QTest::newRow("header without colon")
            << "txtAddHeaders" << "A: b\n\nX-Server quickPost" << line + "X-Server quickPost\r\r" + tr(Configuration116) << 0 << "";
        QTest::newRow("network without slash")
            << "txtIpMask" << "192.168.1.0" << line + "192.168.1.0\r\r" + tr(Configuration115) << 0 << "";
        QTest::newRow("network with prefix length")
            << "txtIpMask" << "192.168.1.0/24" << line + "192.168.1.0/24\r\r" + tr(Configuration115) << 0 << "";
        QTest::newRow("server with a blank")
            << "txtServidoresDNS" << "10.0.0.1 " << line + "10.0.0.1 \r\r" + tr(Configuration120) << 0 << "";
    }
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
        QVERIFY(boxes[0].waited);
        QCOMPARE(child<QTabWidget>(dialog, "Pestanyas")->currentIndex(), tab);
        if (!focus.isEmpty())
            QCOMPARE(dialog.focusWidget() ? dialog.focusWidget()->objectName() : QString(), focus);
        else
            QVERIFY(!dialog.focusWidget() || dialog.focusWidget()->objectName() != field);
        QVERIFY(dialog.isVisible());
        QVERIFY(!QFile::exists(SettingsPath()));
    }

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
    void goodValuesPass()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        SettingsDialog dialog;
        setField(dialog, field, value);
        dialog.btnAceptarClick();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        for (const auto &box : m_desktop->boxes())
            QVERIFY2(box.caption != QStringLiteral("Error"), qPrintable(box.text));
    }

    void chosenServersMustNotBeEmpty()
    {
        SettingsDialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        child<QRadioButton>(dialog, "rbDNSEstablecer")->click();
        dialog.btnAceptarClick();
        QCOMPARE(m_desktop->boxes().size(), 1);
        QCOMPARE(m_desktop->boxes()[0].text, tr(texts::Dialogs006));
        QCOMPARE(m_desktop->boxes()[0].icon, RecordingDesktop::Icon::Information);
        QCOMPARE(child<QTabWidget>(dialog, "Pestanyas")->currentIndex(), 1);
        QCOMPARE(dialog.focusWidget()->objectName(), QStringLiteral("txtServidoresDNS"));

        // Only an empty line: every check passes and the configured list becomes empty.
        m_desktop->clear();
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
        QStringList seen;
        m_desktop->onWaitedBox([&](const RecordingDesktop::Box &box) {
            seen << box.caption + u'|' + box.text + u'|' + settingsValue("Port") + u'|'
                    + (QFile::exists(AutostartEntryPath()) ? u'A' : u'-');
        });
        SettingsDialog dialog;
        child<QCheckBox>(dialog, "chkAllowOthers")->setChecked(true);
        setField(dialog, QStringLiteral("txtPuerto"), QStringLiteral("2525"));
        setField(dialog, QStringLiteral("txtMaxHilos"), QStringLiteral("5"));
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
        QCOMPARE(FreeDeliverySlots(), 5);
    }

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
        UpdateOptions([](TOpciones &o) {
            o.DNSTimeout = 7;
            o.Timeout = 9;
            o.Headers2Add = {QStringLiteral("X-A: 1"), QStringLiteral("X-B: 2")};
            o.FontName = QStringLiteral("Courier");
            o.FontSize = 11;
            o.FontColor = 0x0000FF;
            o.FontStyles = 5;
        });
        SettingsDialog dialog;
        dialog.btnAceptarClick();
        QVERIFY(m_desktop->boxes().isEmpty());
        QCOMPARE(settingsValue("DNSTimeout"), QStringLiteral("7"));
        QCOMPARE(settingsValue("Timeout"), QStringLiteral("9"));
        QCOMPARE(settingsValue("Headers2Add"), QStringLiteral("X-A: 1|X-B: 2"));
        QCOMPARE(settingsValue("FontName"), QStringLiteral("Courier"));
        QCOMPARE(settingsValue("FontSize"), QStringLiteral("11"));
        QCOMPARE(settingsValue("FontColor"), QStringLiteral("255"));
        QCOMPARE(settingsValue("FontStyles"), QStringLiteral("5"));
        QCOMPARE(settingsValue("SecondsForIdle"), QStringLiteral("15"));
    }

    void cancelChangesNothing()
    {
        SettingsDialog dialog;
        setField(dialog, QStringLiteral("txtPuerto"), QStringLiteral("2525"));
        child<QCheckBox>(dialog, "chkStartWindows")->setChecked(true);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(CurrentOptions()->Port, 25);
        QVERIFY(!QFile::exists(SettingsPath()));
        QVERIFY(!QFile::exists(AutostartEntryPath()));
    }

    void unwritableFileStopsBeforeTheSlots()
    {
        QVERIFY(QDir().mkpath(SettingsPath()));  // a directory where the file should be
        SettingsDialog dialog;
        setField(dialog, QStringLiteral("txtMaxHilos"), QStringLiteral("6"));
        dialog.btnAceptarClick();
        QCOMPARE(m_desktop->boxes().size(), 1);
        QCOMPARE(m_desktop->boxes()[0].icon, RecordingDesktop::Icon::Error);
        QCOMPARE(CurrentOptions()->MaxThreads, 6);  // copied values stay in force
        QCOMPARE(FreeDeliverySlots(), 3);
        QVERIFY(dialog.result() != QDialog::Accepted);
    }

    void enablingRules_data()
    {
        QTest::addColumn<QString>("click");
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<QStringList>("disabled");
        QTest::newRow("at creation") << QString() << QStringList{"txtServidoresDNS"} + QStringList{}
                                     << QStringList{"txtTiempoCerrar", "chkCancelClose", "txtTextoVentana", "lblMaxLog",
                                                    "txtMaxLinLog", "txtIpMask", "txtRemoveHeaders", "txtAddHeaders"};
        QTest::newRow("close when idle") << "chkCerrar" << QStringList{"txtTiempoCerrar", "chkCancelClose"}
                                         << QStringList{"txtTextoVentana"};
        QTest::newRow("log") << "chkUseLog" << QStringList{"lblMaxLog", "txtMaxLinLog"} << QStringList{};
        QTest::newRow("others") << "chkAllowOthers" << QStringList{"txtIpMask"} << QStringList{};
        QTest::newRow("remove headers") << "chkRemoveHeaders" << QStringList{"txtRemoveHeaders"} << QStringList{};
        QTest::newRow("add headers") << "chkAddHeaders" << QStringList{"txtAddHeaders"} << QStringList{};
        QTest::newRow("autodetect") << "rbDNSAutodetectar" << QStringList{} << QStringList{"txtServidoresDNS"};
    }
    void enablingRules()
    {
        QFETCH(QString, click);
        QFETCH(QStringList, enabled);
        QFETCH(QStringList, disabled);
        UpdateOptions([](TOpciones &o) { o.DNSDetection = true; });
        SettingsDialog dialog;
        if (!click.isEmpty())
            dialog.findChild<QAbstractButton *>(click)->click();
        for (const QString &name : enabled)
            QVERIFY2(dialog.findChild<QWidget *>(name)->isEnabled(), qPrintable(name));
        for (const QString &name : disabled)
            QVERIFY2(!dialog.findChild<QWidget *>(name)->isEnabled(), qPrintable(name));
    }

    void cancelCloseNeedsCloseWhenIdle()
    {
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

QTEST_MAIN(SettingsDialogTest)
#include "tst_settings_dialog.moc"
