// The settings file's value rules and single-key writes.
#include "core/IniFile.h"
#include "core/Options.h"
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

class SettingsFileTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    QString writeFile(const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("Configuracion"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return path;
    }
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

private Q_SLOTS:
    void initTestCase() { SetProgramDir(m_dir.path()); }

    void integerRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");  // -999 stands for "not an integer"
        QTest::newRow("decimal") << "42" << 42;
        QTest::newRow("negative") << "-7" << -7;
        QTest::newRow("hex 0x") << "0x1A" << 26;
        QTest::newRow("hex 0X") << "0X1a" << 26;
        QTest::newRow("dollar") << "$10" << 16;
        QTest::newRow("bare 0x") << "0x" << -999;
        QTest::newRow("word") << "abc" << -999;
        QTest::newRow("true") << "true" << -999;
        QTest::newRow("inner blank") << "1 2" << -999;
        QTest::newRow("empty") << "" << -999;
        QTest::newRow("overflow") << "99999999999" << -999;
    }
    void integerRules()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        QCOMPARE(ParseIniInteger(text).value_or(-999), expected);
    }

    void readingRules()
    {
        const QString path = writeFile("[configuration]\r\n"
                                       "  maxthreads = abc \n"
                                       "CloseWhenIdle=yes\r"
                                       "Port=0x1A\r\n"
                                       "SecondsForIdle=$10\r\n"
                                       "FontName= \"Courier New\" \r\n"
                                       "CancelCloseText='x'\r\n"
                                       "OthersIPMask=a||b|\r\n"
                                       "UseLog=1\r\n"
                                       "DNSServers=" + QByteArray(3000, 'x') + "\r\n"
                                       "[Other]\r\nPort=99\r\n");
        QCOMPARE(IniFile(path).readString(QStringLiteral("CONFIGURATION"), QStringLiteral("fontname")),
                 QStringLiteral("Courier New"));
        LoadOptions();
        const OptionsSnapshot o = CurrentOptions();
        QCOMPARE(o->MaxThreads, 3);
        QCOMPARE(o->CloseWhenIdle, false);
        QCOMPARE(o->Port, 26);
        QCOMPARE(o->SecondsForIdle, 16);
        QCOMPARE(o->CancelCloseText, QStringLiteral("x"));
        QCOMPARE(o->OthersIPMask, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(o->UseLog, true);
        QCOMPARE(o->DNSServers.join(QString()).size(), 2047);
        QCOMPARE(o->HasLeft, false);
        QCOMPARE(o->Timeout, 6);
    }

    void writesKeepEveryOtherLine()
    {
        const QByteArray original = "; written by hand\r\n"
                                    "[Configuration]\r\n"
                                    "Port = 2525\n"
                                    "Unknown=keep me  \r\n"
                                    "\r\n"
                                    "[DNS_DynamicCache]\r\n"
                                    "example.org=2026/12/13#mx.example.org\r\n";
        const QString path = writeFile(original);
        IniFile ini(path);
        QVERIFY(ini.writeString(QStringLiteral("configuration"), QStringLiteral("PORT"), QStringLiteral("25")));
        QVERIFY(ini.writeString(QStringLiteral("Configuration"), QStringLiteral("Width"), QStringLiteral("600")));
        QVERIFY(ini.writeString(QStringLiteral("New"), QStringLiteral("A"), QStringLiteral("1")));
        QCOMPARE(readFile(path), QByteArray("; written by hand\r\n"
                                            "[Configuration]\r\n"
                                            "Port=25\n"
                                            "Unknown=keep me  \r\n"
                                            "Width=600\r\n"
                                            "\r\n"
                                            "[DNS_DynamicCache]\r\n"
                                            "example.org=2026/12/13#mx.example.org\r\n"
                                            "[New]\r\nA=1\r\n"));
        QVERIFY(ini.deleteKey(QStringLiteral("dns_dynamiccache"), QStringLiteral("EXAMPLE.org")));
        QVERIFY(!readFile(path).contains("example.org"));
    }

    void freshFileListsKeysInWriteOrder()
    {
        QFile::remove(SettingsPath());
        UpdateOptions([](TOpciones &o) { o.Language = QStringLiteral("Español"); });
        QVERIFY(SaveWindowState({600, 300, 10, 20, false}));
        QCOMPARE(readFile(SettingsPath()),
                 QByteArray("[Configuration]\r\nWidth=600\r\nHeight=300\r\nTop=10\r\nLeft=20\r\nLanguage=Espa\xF1ol\r\n"));
        const QByteArray before = readFile(SettingsPath());
        QVERIFY(SaveWindowState({1, 1, 1, 1, true}));  // maximized: nothing written
        QCOMPARE(readFile(SettingsPath()), before);
    }

    void refusesValuesThatWouldAddLines()
    {
        const QString path = writeFile("[Configuration]\r\n");
        QString error;
        QVERIFY(!IniFile(path).writeString(QStringLiteral("Configuration"), QStringLiteral("K"),
                                           QStringLiteral("a\r\n[Evil]"), &error));
        QVERIFY(!IniFile(path).writeString(QStringLiteral("Configuration"), QStringLiteral("a=b"),
                                           QStringLiteral("1"), &error));
        QCOMPARE(readFile(path), QByteArray("[Configuration]\r\n"));
    }

    void unwritableFileNamesTheFile()
    {
        const QString dir = m_dir.filePath(QStringLiteral("missing-dir/sub"));
        const QString path = dir + QStringLiteral("/Configuracion");
        QString error;
        QVERIFY(!IniFile(path).writeString(QStringLiteral("Configuration"), QStringLiteral("K"), QStringLiteral("1"), &error));
        QVERIFY2(error.contains(path), qPrintable(error));
    }

    void listsJoinAndSplit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("items");
        QTest::newRow("edges and double bar") << "|a||b|" << QStringList{"a", "b"};
        QTest::newRow("no bar") << "one" << QStringList{"one"};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("blanks kept") << " a | b" << QStringList{" a ", " b"};
    }
    void listsJoinAndSplit()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, items);
        QCOMPARE(SplitList(text), items);
        QCOMPARE(JoinList({QStringLiteral("a"), QString(), QStringLiteral("b")}), QStringLiteral("a|b"));
        QCOMPARE(JoinList({QString(), QString()}), QString());
    }

    void programDirEndsWithOneSeparator()
    {
        SetProgramDir(QStringLiteral("/opt/qp/"));
        QCOMPARE(ProgramDir(), QStringLiteral("/opt/qp/"));
        SetProgramDir(QStringLiteral("/opt/qp"));
        QCOMPARE(ProgramDir(), QStringLiteral("/opt/qp/"));
        SetProgramDir(m_dir.path());
    }

    void autostartEntryQuotesTheProgramPath()
    {
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("xdg")).toUtf8());
        SetRunAtStartup(false, true);
        const QByteArray entry = readFile(AutostartEntryPath());
        QVERIFY(entry.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\""));
        SetRunAtStartup(true, true);  // unchanged: nothing happens
        QVERIFY(QFile::exists(AutostartEntryPath()));
        SetRunAtStartup(true, false);
        QVERIFY(!QFile::exists(AutostartEntryPath()));
    }
};

QTEST_GUILESS_MAIN(SettingsFileTest)
#include "tst_settingsfile.moc"
