// The settings file's value rules and single-key writes.
#include "core/IniFile.h"
#include "core/Options.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <sys/stat.h>

using namespace qp;

// The slots run in the order they are declared, after initTestCase has made m_dir the program
// directory, so LoadOptions and SettingsPath find whatever writeFile last put there.
class SettingsFileTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Every call writes the same file name, so each test replaces the previous test's settings,
    // and Truncate keeps a shorter text from leaving an older tail behind.
    QString writeFile(const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("Configuracion"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return path;
    }
    // Returns the raw bytes, so comparisons see exact line endings and every byte of the file.
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

private Q_SLOTS:
    // Runs once before any test, so every later LoadOptions and settings write works in the
    // temporary directory.
    void initTestCase() { SetProgramDir(m_dir.path()); }

    void integerRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");  // -999 stands for "not an integer"
        QTest::newRow("decimal") << "42" << 42;
        QTest::newRow("negative") << "-7" << -7;
        QTest::newRow("hex 0x") << "0x1A" << 26;
        QTest::newRow("hex 0X") << "0X1a" << 26;
        // The dollar prefix is hexadecimal too: $10 is 0x10, which is 16.
        QTest::newRow("dollar") << "$10" << 16;
        QTest::newRow("bare 0x") << "0x" << -999;
        QTest::newRow("word") << "abc" << -999;
        QTest::newRow("true") << "true" << -999;
        QTest::newRow("inner blank") << "1 2" << -999;
        QTest::newRow("empty") << "" << -999;
        // Beyond the int range, so it is rejected rather than wrapped.
        QTest::newRow("overflow") << "99999999999" << -999;
        // Hexadecimal is the prefix and hexadecimal digits, nothing else.
        QTest::newRow("dollar blank") << "$ 10" << -999;
        QTest::newRow("dollar sign") << "$+10" << -999;
        QTest::newRow("0x sign") << "0x+1A" << -999;
        QTest::newRow("dollar 0x") << "$0x10" << -999;
        QTest::newRow("0x twice") << "0x0x10" << -999;
        QTest::newRow("0x blank") << "0x 1F" << -999;
        QTest::newRow("bare dollar") << "$" << -999;
        // Hexadecimal may fill all 32 bits and wraps into a negative int: $FFFFFFFF reads as -1,
        // while decimal overflow is rejected.
        QTest::newRow("full word") << "$FFFFFFFF" << -1;
    }
    void integerRules()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        // value_or turns a rejected text into the sentinel, so one int column covers both
        // outcomes.
        QCOMPARE(ParseIniInteger(text).value_or(-999), expected);
    }

    void readingRules()
    {
        // Mixes CR LF, bare LF and a lone CR as line ends, blanks around names and values, quoted
        // values, a 3000-character value and a second section whose Port must not be read.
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
        // The section and key match without regard to case, and the blanks and double quotes
        // around the value are removed.
        QCOMPARE(IniFile(path).readString(QStringLiteral("CONFIGURATION"), QStringLiteral("fontname")),
                 QStringLiteral("Courier New"));
        LoadOptions();
        const OptionsSnapshot o = CurrentOptions();
        // "abc" is not an integer, so MaxThreads keeps its default of 3 (see the garbage row of
        // rangeTable).
        QCOMPARE(o->MaxThreads, 3);
        // "yes" reads as false, while "1" for UseLog reads as true.
        QCOMPARE(o->CloseWhenIdle, false);
        // 26 from 0x1A, and not 99 from [Other], which also shows that the lone CR after "yes"
        // ended that line.
        QCOMPARE(o->Port, 26);
        QCOMPARE(o->SecondsForIdle, 16);
        // Single quotes are stripped as well.
        QCOMPARE(o->CancelCloseText, QStringLiteral("x"));
        // Empty items left by "||" and the trailing bar are dropped.
        QCOMPARE(o->OthersIPMask, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QCOMPARE(o->UseLog, true);
        // The 3000 x's come back as 2047 characters in all, so the value read is cut at that
        // length.
        QCOMPARE(o->DNSServers.join(QString()).size(), 2047);
        // Keys absent from the file keep their defaults, as HasLeft and Timeout do here.
        QCOMPARE(o->HasLeft, false);
        QCOMPARE(o->Timeout, 6);

        // The first section of a name and the first key of a name in it; names
        // without regard to case.
        const QString repeated = writeFile("k=0\r\n[A]\r\nk = 1\r\nK=2\r\n[b]\r\nj=5\r\n[a]\r\nk=3\r\nj=4\r\n");
        // k=0 lies before any section and belongs to none; the first [A] wins over the later [a],
        // and " 1" wins over K=2 in it, trimmed to "1".
        QCOMPARE(IniFile(repeated).value(QStringLiteral("a"), QStringLiteral("K")), std::optional<QString>(QStringLiteral("1")));
        // j exists only in the second [a], which is never searched, so no value.
        QCOMPARE(IniFile(repeated).value(QStringLiteral("A"), QStringLiteral("j")), std::optional<QString>());
        // B finds [b] and lowercase j.
        QCOMPARE(IniFile(repeated).value(QStringLiteral("B"), QStringLiteral("J")), std::optional<QString>(QStringLiteral("5")));
        // Starts true so the test shows the call clearing it.
        bool readable = true;
        // A missing file gives no value and reports it through readable.
        QCOMPARE(IniFile(m_dir.path() + "/none.ini").value(QStringLiteral("A"), QStringLiteral("k"), &readable), std::optional<QString>());
        QVERIFY(!readable);
    }

    // Every integer setting is taken into its range when read.
    void rangeTable_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");
        QTest::newRow("MaxThreads 0") << "MaxThreads" << "0" << 1;
        // 12 is clamped to the upper bound of 9.
        QTest::newRow("MaxThreads 12") << "MaxThreads" << "12" << 9;
        QTest::newRow("MaxThreads 5") << "MaxThreads" << "5" << 5;
        QTest::newRow("SecondsForIdle 0") << "SecondsForIdle" << "0" << 1;
        // A negative value is clamped up to 1, the same as 0.
        QTest::newRow("SecondsForIdle negative") << "SecondsForIdle" << "-20" << 1;
        QTest::newRow("SecondsForIdle 3,000,000") << "SecondsForIdle" << "3000000" << 9999;
        QTest::newRow("Port 0") << "Port" << "0" << 1;
        QTest::newRow("Port 70000") << "Port" << "70000" << 65535;
        // $FFFFFFFF parses as -1, so Port goes to its lower bound of 1 and not to 65535.
        QTest::newRow("Port hex wraps negative") << "Port" << "$FFFFFFFF" << 1;
        // Timeout's lower bound is 5.
        QTest::newRow("Timeout 1") << "Timeout" << "1" << 5;
        QTest::newRow("DNSTimeout 99") << "DNSTimeout" << "99" << 30;
        QTest::newRow("MaxRetrys 0") << "MaxRetrys" << "0" << 1;
        QTest::newRow("MaxLinesLog 0") << "MaxLinesLog" << "0" << 1;
        QTest::newRow("FontSize 500") << "FontSize" << "500" << 72;
        QTest::newRow("FontSize negative") << "FontSize" << "-12" << 6;
        QTest::newRow("FontStyles 255") << "FontStyles" << "255" << 15;
        // Width and Left are held to the 16-bit signed range, 32767 above and -32768 below.
        QTest::newRow("Width huge") << "Width" << "2147483647" << 32767;
        QTest::newRow("Left far off") << "Left" << "-2147483648" << -32768;
        // Unparseable text keeps the default rather than being clamped.
        QTest::newRow("garbage keeps the default") << "MaxThreads" << "x" << 3;
    }
    void rangeTable()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(int, expected);
        // Maps each key to a pointer to its TOpciones member, so one row can check any field. at()
        // throws for a key that is not listed, so each new row needs an entry here.
        const std::map<QString, int TOpciones::*> fields{
            {"MaxThreads", &TOpciones::MaxThreads}, {"SecondsForIdle", &TOpciones::SecondsForIdle},
            {"Port", &TOpciones::Port}, {"Timeout", &TOpciones::Timeout}, {"DNSTimeout", &TOpciones::DNSTimeout},
            {"MaxRetrys", &TOpciones::MaxRetrys}, {"MaxLinesLog", &TOpciones::MaxLinesLog},
            {"FontSize", &TOpciones::FontSize}, {"FontStyles", &TOpciones::FontStyles},
            {"Width", &TOpciones::Width}, {"Left", &TOpciones::Left}};
        // A fresh file holding only that key; keys and texts are ASCII, so toLatin1 keeps them
        // intact.
        writeFile("[Configuration]\r\n" + key.toLatin1() + "=" + text.toLatin1() + "\r\n");
        LoadOptions();
        // Applies the member pointer to the loaded options, for example Port with "70000" gives
        // 65535.
        QCOMPARE(CurrentOptions().get()->*fields.at(key), expected);
        const auto range = IntegerSettingRange(key);
        // Cross-checks that IntegerSettingRange knows the key and that the expected value lies
        // within it; an unknown key fails.
        QVERIFY(range && range->first <= expected && expected <= range->second);
    }

    // A choice setting reads one word of its list; anything else is its first word, the default.
    void choiceTable_data()
    {
        // The line goes under [Configuration]; an empty QByteArray leaves the key out altogether.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("expectedTlsMode");
        QTest::newRow("missing") << QByteArray() << "own" << "opportunistic";
        QTest::newRow("all") << QByteArray("LocalUsers=all") << "all" << "opportunistic";
        // " ALL " is matched without regard to case or blanks and stored lowercase as "all".
        QTest::newRow("case and blanks") << QByteArray("LocalUsers= ALL ") << "all" << "opportunistic";
        QTest::newRow("own") << QByteArray("LocalUsers=own") << "own" << "opportunistic";
        QTest::newRow("unknown word") << QByteArray("LocalUsers=everyone") << "own" << "opportunistic";
        QTest::newRow("empty") << QByteArray("LocalUsers=") << "own" << "opportunistic";
        // " Verify" becomes "verify", while LocalUsers stays at its default.
        QTest::newRow("TLSMode verify") << QByteArray("TLSMode= Verify") << "own" << "verify";
        QTest::newRow("TLSMode unknown") << QByteArray("TLSMode=strict") << "own" << "opportunistic";
    }
    void choiceTable()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, expected);
        writeFile("[Configuration]\r\n" + line + "\r\n");
        LoadOptions();
        QCOMPARE(CurrentOptions()->LocalUsers, expected);
        // QTEST compares with the expectedTlsMode column directly, without a QFETCH.
        QTEST(CurrentOptions()->TLSMode, "expectedTlsMode");
        // The name lookup ignores case, and the first word of each list is the default that the
        // missing and unknown rows expect.
        QCOMPARE(ChoiceSettingValues(QStringLiteral("localusers")), (QStringList{"own", "all"}));
        QCOMPARE(ChoiceSettingValues(QStringLiteral("TLSMode")),
                 (QStringList{"opportunistic", "required", "off", "verify"}));
    }

    // A UTF-8 byte-order mark neither hides the first section nor is lost.
    void byteOrderMark()
    {
        // The file starts with a byte-order mark directly before the section header.
        const QString path = writeFile("\xEF\xBB\xBF[Configuration]\r\nPort=2525\r\n");
        // If the mark hid the section, the default 25 would come back instead of 2525.
        QCOMPARE(IniFile(path).readInteger(QStringLiteral("Configuration"), QStringLiteral("Port"), 25), 2525);
        QVERIFY(IniFile(path).writeString(QStringLiteral("Configuration"), QStringLiteral("Port"), QStringLiteral("26")));
        // Only the value changed; the mark and the CR LF endings are kept exactly.
        QCOMPARE(readFile(path), QByteArray("\xEF\xBB\xBF[Configuration]\r\nPort=26\r\n"));
    }

    // A write keeps what the file is: its mode, a link to it, its place in a
    // read-only directory; a file it could not write whole stays untouched.
    void fileIdentity_data()
    {
        // setup is an octal file mode, "link" or "dir"; written is whether commit succeeds.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("written");
        QTest::newRow("mode 0600 kept") << "0600" << true;
        QTest::newRow("mode 0640 kept") << "0640" << true;
        QTest::newRow("read-only never replaced") << "0444" << false;
        // 0200 lets the file be written but not read, and the write is still refused.
        QTest::newRow("unreadable never replaced") << "0200" << false;
        QTest::newRow("through a link to its target") << "link" << true;
        QTest::newRow("in place in a read-only directory") << "dir" << true;
    }
    void fileIdentity()
    {
        QFETCH(QString, setup);
        QFETCH(bool, written);
        // A separate temporary directory, so the chmod of its subdirectory cannot affect m_dir.
        QTemporaryDir dir;
        const QByteArray original = "[Configuration]\r\nPort=2525\r\nOther=kept\r\n";
        // The target lives in "real", so that directory can be made read-only while the link stays
        // one level above it.
        const QString target = dir.filePath(QStringLiteral("real/Configuracion"));
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("real"))));
        {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(original);
        }
        QString path = target;
        mode_t mode = 0644;
        if (setup == "link") {
            path = dir.filePath(QStringLiteral("Configuracion"));
            // For "link", every edit goes through a symbolic link that points at target.
            QVERIFY(QFile::link(target, path));
        } else if (setup.startsWith('0')) {
            // Read as octal, so "0640" becomes mode 0640 rather than decimal 640.
            mode = mode_t(setup.toInt(nullptr, 8));
        }
        // Applied in every case; "link" and "dir" keep 0644.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode), 0);
        if (setup == "dir")
            QCOMPARE(::chmod(QFile::encodeName(dir.filePath(QStringLiteral("real"))).constData(), 0555), 0);
        struct stat before {};
        // The inode from before tells an in-place write apart from a replaced file.
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &before), 0);

        QString error;
        // Both writes are collected and written by the single commit, which fills error when it
        // fails.
        IniEdit edit(path);
        edit.writeInteger(QStringLiteral("Configuration"), QStringLiteral("Port"), 25);
        edit.writeInteger(QStringLiteral("Configuration"), QStringLiteral("Width"), 600);
        const bool ok = edit.commit(&error);
        ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("real"))).constData(), 0755);
        ::chmod(QFile::encodeName(target).constData(), 0644);
        // Compared only after both chmods are undone, so a failure here does not leave an
        // undeletable directory behind.
        QCOMPARE(ok, written);

        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &after), 0);
        // Checks 0644 because the mode was restored before stat; modeKeptByTheWrite checks the
        // mode the write itself leaves.
        QCOMPARE(after.st_mode & 07777, mode_t(0644));  // as restored above
        if (written) {
            // Port changes in place, Other is kept and the new Width goes at the end of its
            // section.
            QCOMPARE(readFile(target), QByteArray("[Configuration]\r\nPort=25\r\nOther=kept\r\nWidth=600\r\n"));
            QVERIFY(error.isEmpty());
        } else {
            QCOMPARE(readFile(target), original);
            // The message names the path given to IniEdit, which is the link for the "link" setup.
            QCOMPARE(error, QStringLiteral("Unable to write to %1").arg(path));
            // Same inode: the refused write did not replace the file.
            QCOMPARE(after.st_ino, before.st_ino);
        }
        // Still a link, so the target was written through it and not swapped for a regular file.
        if (setup == "link")
            QVERIFY(QFileInfo(path).isSymLink());
        if (setup == "dir")
            QCOMPARE(after.st_ino, before.st_ino);  // written in place
    }

    void modeKeptByTheWrite()
    {
        // The mode as the write left it, before any test restores it.
        const QString path = writeFile("[Configuration]\r\n");
        // Any mode other than the default, so keeping it is visible.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0600), 0);
        QVERIFY(IniFile(path).writeString(QStringLiteral("Configuration"), QStringLiteral("Port"), QStringLiteral("25")));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The write left 0600 as it was.
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
    }

    void writesKeepEveryOtherLine()
    {
        // Holds a comment line, a bare LF ending, trailing blanks, a blank line and a later
        // section, none of which a write may change.
        const QByteArray original = "; written by hand\r\n"
                                    "[Configuration]\r\n"
                                    "Port = 2525\n"
                                    "Unknown=keep me  \r\n"
                                    "\r\n"
                                    "[DNS_DynamicCache]\r\n"
                                    "example.org=2026/12/13#mx.example.org\r\n";
        const QString path = writeFile(original);
        IniFile ini(path);
        // Matched without regard to case; the line keeps the file's spelling "Port" and its LF
        // ending, and the blanks around '=' are dropped.
        QVERIFY(ini.writeString(QStringLiteral("configuration"), QStringLiteral("PORT"), QStringLiteral("25")));
        // A new key goes after the last key of its section, ahead of the blank line.
        QVERIFY(ini.writeString(QStringLiteral("Configuration"), QStringLiteral("Width"), QStringLiteral("600")));
        // A section that does not exist is added at the end of the file, with CR LF line ends.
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
        // Deleting also matches without regard to case and removes the whole line.
        QVERIFY(ini.deleteKey(QStringLiteral("dns_dynamiccache"), QStringLiteral("EXAMPLE.org")));
        QVERIFY(!readFile(path).contains("example.org"));
    }

    void freshFileListsKeysInWriteOrder()
    {
        // Removed first, so the keys land in a new file.
        QFile::remove(SettingsPath());
        UpdateOptions([](TOpciones &o) { o.Language = QStringLiteral("Español"); });
        QVERIFY(SaveWindowState({600, 300, 10, 20, false}));
        // The window fields fill Width, Height, Top and Left in struct order (600, 300, 10, 20),
        // followed by Language.
        QCOMPARE(readFile(SettingsPath()),
                 QByteArray("[Configuration]\r\nWidth=600\r\nHeight=300\r\nTop=10\r\nLeft=20\r\nLanguage=Espa\xF1ol\r\n"));
        // Kept so the next step can show the file unchanged byte for byte.
        const QByteArray before = readFile(SettingsPath());
        QVERIFY(SaveWindowState({1, 1, 1, 1, true}));  // maximized: nothing written
        QCOMPARE(readFile(SettingsPath()), before);
    }

    void refusesValuesThatWouldAddLines()
    {
        const QString path = writeFile("[Configuration]\r\n");
        QString error;
        // A CR LF in a value would start a new line and a forged section, so the write is refused.
        QVERIFY(!IniFile(path).writeString(QStringLiteral("Configuration"), QStringLiteral("K"),
                                           QStringLiteral("a\r\n[Evil]"), &error));
        // A key containing '=' would be read back split at the wrong place, so it is refused too.
        QVERIFY(!IniFile(path).writeString(QStringLiteral("Configuration"), QStringLiteral("a=b"),
                                           QStringLiteral("1"), &error));
        // Neither refused write touched the file.
        QCOMPARE(readFile(path), QByteArray("[Configuration]\r\n"));
    }

    void unwritableFileNamesTheFile()
    {
        // The directory does not exist, so the write must fail.
        const QString dir = m_dir.filePath(QStringLiteral("missing-dir/sub"));
        const QString path = dir + QStringLiteral("/Configuracion");
        QString error;
        QVERIFY(!IniFile(path).writeString(QStringLiteral("Configuration"), QStringLiteral("K"), QStringLiteral("1"), &error));
        // The message names the file; QVERIFY2 prints it if the check fails.
        QVERIFY2(error.contains(path), qPrintable(error));
    }

    void listsJoinAndSplit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("items");
        // Bars at the edges and a doubled bar leave no empty items.
        QTest::newRow("edges and double bar") << "|a||b|" << QStringList{"a", "b"};
        QTest::newRow("no bar") << "one" << QStringList{"one"};
        QTest::newRow("empty") << "" << QStringList{};
        // Blanks around items are kept as they are.
        QTest::newRow("blanks kept") << " a | b" << QStringList{" a ", " b"};
    }
    void listsJoinAndSplit()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, items);
        QCOMPARE(SplitList(text), items);
        // JoinList skips empty items, so no doubled bar appears.
        QCOMPARE(JoinList({QStringLiteral("a"), QString(), QStringLiteral("b")}), QStringLiteral("a|b"));
        // All items empty gives an empty string.
        QCOMPARE(JoinList({QString(), QString()}), QString());
    }

    void programDirEndsWithOneSeparator()
    {
        SetProgramDir(QStringLiteral("/opt/qp/"));
        QCOMPARE(ProgramDir(), QStringLiteral("/opt/qp/"));
        SetProgramDir(QStringLiteral("/opt/qp"));
        QCOMPARE(ProgramDir(), QStringLiteral("/opt/qp/"));
        // Restores the temporary directory that the later tests write into.
        SetProgramDir(m_dir.path());
    }

    void autostartEntryQuotesTheProgramPath()
    {
        // Points the user configuration directory into m_dir, so the autostart entry is created
        // there.
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("xdg")).toUtf8());
        // Going from off to on writes the entry.
        SetRunAtStartup(false, true);
        const QByteArray entry = readFile(AutostartEntryPath());
        // The quotes keep a program path that contains blanks as one Exec argument.
        QVERIFY(entry.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\""));
        SetRunAtStartup(true, true);  // unchanged: nothing happens
        QVERIFY(QFile::exists(AutostartEntryPath()));
        // Going from on to off removes the entry.
        SetRunAtStartup(true, false);
        QVERIFY(!QFile::exists(AutostartEntryPath()));
    }
};

// Runs the tests under a QCoreApplication with no GUI; applicationFilePath in the autostart test
// depends on it.
QTEST_GUILESS_MAIN(SettingsFileTest)
#include "tst_settingsfile.moc"
