// Text and address helpers, the Windows-1252 codec and the activity log.
#include "core/ActivityLog.h"
#include "core/Clock.h"
#include "core/Cp1252.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "RecordingDesktop.h"
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace qp;

// Tests share one temporary program directory, set once in initTestCase. LogFilePath and
// SettingsPath then name files inside it, and the directory goes away with the object.
class HelpersTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Reads only a regular file: a FIFO left by a row would block.
    static bool OpenRegularFileForTest(QFile &file)
    {
        // QFileInfo::isFile follows a link. A link to a regular file therefore passes, while a
        // FIFO or a directory at the path gives false before any open is tried.
        return QFileInfo(file.fileName()).isFile() && file.open(QIODevice::ReadOnly);
    }

    // A failed open is not checked: readAll then returns an empty array, so a missing log compares
    // equal to empty content.
    static QByteArray readLog()
    {
        QFile file(LogFilePath());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

private Q_SLOTS:
    // SetProgramDir decides where the log file lives. The last test moves it to its own directory
    // and moves it back here afterwards.
    void initTestCase() { SetProgramDir(m_dir.path()); }
    // An empty function restores the real clock. Without this, a test that fixes the time would
    // leave every later test stamping that same time.
    void cleanup() { SetClock({}); }

    void padAndStamps()
    {
        QCOMPARE(PadWithZeros(QStringLiteral("5"), 3), QStringLiteral("005"));
        QCOMPARE(PadWithZeros(QString(), 2), QStringLiteral("00"));
        // PadWithZeros only adds zeros on the left and never cuts. "1234" at width 3 stays whole,
        // and an empty string at width 2 becomes "00".
        QCOMPARE(PadWithZeros(QStringLiteral("1234"), 3), QStringLiteral("1234"));
        SetClock([] { return QDateTime(QDate(2004, 5, 9), QTime(7, 0, 10, 999)); });
        // Only whole seconds are shown, and the milliseconds are dropped rather than rounded:
        // 07:00:10.999 prints as 07:00:10, not 07:00:11.
        QCOMPARE(CurrentTimeText(), QStringLiteral("07:00:10"));
        QCOMPARE(CurrentDateText(), QStringLiteral("2004/05/09"));
    }

    void digitsAndAddresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("allDigits");
        QTest::addColumn<bool>("validIp");
        // IsAllDigits is false for empty text and for a sign, but accepts leading zeros ("007").
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("007") << "007" << true << false;
        QTest::newRow("-1") << "-1" << false << false;
        QTest::newRow("loopback") << "127.0.0.1" << false << true;
        QTest::newRow("leading zeros") << "001.002.003.004" << false << true;
        // A field's value decides, not its length: 0000255 is 255 and passes, while eleven nines
        // in one field is far above 255 and fails.
        QTest::newRow("long zero field") << "0000255.1.1.1" << false << true;
        // Any character outside digits and the three dots fails. This covers a trailing blank, a
        // mask after a slash, a missing or empty field and a trailing dot.
        QTest::newRow("trailing blank") << "127.0.0.1 " << false << false;
        QTest::newRow("with mask") << "10.0.0.0/255.0.0.0" << false << false;
        QTest::newRow("999") << "1.2.3.999" << false << false;
        QTest::newRow("eleven nines") << "1.2.3.99999999999" << false << false;
        QTest::newRow("two dots") << "1.2.3" << false << false;
        QTest::newRow("empty field") << "1..2.3" << false << false;
        QTest::newRow("256") << "256.1.1.1" << false << false;
        QTest::newRow("trailing dot") << "1.2.3.4." << false << false;
        QTest::newRow("all ones") << "255.255.255.255" << false << true;
    }
    void digitsAndAddresses()
    {
        QFETCH(QString, text);
        QFETCH(bool, allDigits);
        QFETCH(bool, validIp);
        QCOMPARE(IsAllDigits(text), allDigits);
        QCOMPARE(IsValidIP(text), validIp);
    }

    void addressesInPlainDecimal_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normal");
        QTest::newRow("already plain") << "127.0.0.1" << "127.0.0.1";
        // Fields are read as decimal, so 010 becomes 10 and is not read as octal. 009 becomes 9
        // and is not left as a host name.
        QTest::newRow("010 is ten") << "127.0.32.010" << "127.0.32.10";
        QTest::newRow("009 is nine, not a name") << "127.0.32.009" << "127.0.32.9";
        QTest::newRow("zeros everywhere") << "127.000.032.001" << "127.0.32.1";
        QTest::newRow("long zero field") << "0000255.0.0.00" << "255.0.0.0";
        // Text that is not a valid address comes back unchanged, whether it is a host name or an
        // address with a field over 255.
        QTest::newRow("a name stays") << "mx.example.org" << "mx.example.org";
        QTest::newRow("out of range stays") << "1.2.3.256" << "1.2.3.256";
    }
    void addressesInPlainDecimal()
    {
        QFETCH(QString, text);
        QFETCH(QString, normal);
        QCOMPARE(NormalizeIP(text), normal);
    }

    void outsideTextEscapedForTheLog_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        // Letters outside ASCII and the euro sign pass unchanged; only control characters and the
        // backslash are escaped.
        QTest::newRow("plain") << QStringLiteral("mx.example.org Año €") << QStringLiteral("mx.example.org Año €");
        // A CR LF in outside text would start a new log line with a stamp of its own. Escaped as
        // \x0D\x0A, the whole text stays on one line.
        QTest::newRow("forged line") << QStringLiteral("x\r\n[2026/12/13, 00:00:00] [1] sent")
                                     << QStringLiteral("x\\x0D\\x0A[2026/12/13, 00:00:00] [1] sent");
        // NUL, tab, DEL and the C1 character 0x85 each become \x and two upper-case hex digits.
        // The explicit length 7 keeps the embedded NUL in the string.
        QTest::newRow("NUL, tab, DEL, C1") << QString::fromUtf16(u"a\0b\tc\x7F\x85", 7)
                                           << QStringLiteral("a\\x00b\\x09c\\x7F\\x85");
        // The backslash itself becomes \x5C. A "\x0D" already present in the input can then not be
        // read as an escape the log made.
        QTest::newRow("backslash") << QStringLiteral("a\\x0D") << QStringLiteral("a\\x5Cx0D");
        QTest::newRow("line separator") << QString::fromUtf16(u"a\u2028b") << QStringLiteral("a\\u2028b");
    }
    void outsideTextEscapedForTheLog()
    {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(EscapeForLog(text), escaped);
    }

    void allowedNetworks()
    {
        const QStringList list{QStringLiteral("10.0.0.0/255.0.0.0"), QStringLiteral("192.168.1.7/255.255.255.255")};
        QVERIFY(IPInList(QStringLiteral("10.200.3.4"), list));
        QVERIFY(IPInList(QStringLiteral("192.168.1.7"), list));
        QVERIFY(!IPInList(QStringLiteral("192.168.1.8"), list));
        QVERIFY(!IPInList(QStringLiteral("10.0.0.1"), {}));
        // A zero mask admits every address, whatever its address part says.
        QVERIFY(IPInList(QStringLiteral("8.8.8.8"), {QStringLiteral("1.2.3.4/0.0.0.0")}));
        // An entry without a slash admits nothing.
        QVERIFY(!IPInList(QStringLiteral("8.8.8.8"), {QStringLiteral("garbage")}));
        // IPInAllowedList reads OthersIPMask from the current options, so the options must be
        // updated before it is called.
        UpdateOptions([](TOpciones &o) { o.OthersIPMask = {QStringLiteral("192.168.1.0/255.255.255.0")}; });
        QVERIFY(IPInAllowedList(QStringLiteral("192.168.1.20")));
        QVERIFY(!IPInAllowedList(QStringLiteral("10.0.0.5")));
        // Without a slash, the whole text becomes the second part and the first part is empty.
        QCOMPARE(SplitAtSlash(QStringLiteral("abc")), std::make_pair(QString(), QStringLiteral("abc")));
    }

    void tokensAndTexts()
    {
        // Positions start at 1. NextToken returns the text from position up to the separator and
        // moves position past the separator, so in "x#y" position goes from 1 to 3.
        int position = 1;
        QCOMPARE(NextToken(QStringLiteral("x#y"), position, QStringLiteral("#")), QStringLiteral("x"));
        QCOMPARE(position, 3);
        QCOMPARE(NextToken(QStringLiteral("x#y"), position, QStringLiteral("#")), QStringLiteral("y"));
        // After the last token, position is 0, which marks the end.
        QCOMPARE(position, 0);
        position = 1;
        QCOMPARE(NextToken(QStringLiteral("x#"), position, QStringLiteral("#")), QStringLiteral("x"));
        // A trailing separator yields one empty token before position becomes 0.
        QCOMPARE(NextToken(QStringLiteral("x#"), position, QStringLiteral("#")), QString());
        QCOMPARE(position, 0);
        // Occurrences may overlap: "aa" is found twice in "aaa", starting at 1 and at 2.
        QCOMPARE(CountOccurrences(QStringLiteral("aaa"), QStringLiteral("aa")), 2);
        QCOMPARE(CountOccurrences(QStringLiteral("%s y %s"), QStringLiteral("%s")), 2);
        // LastCharPos also counts from 1: the last dot in "a.b.c" is at 4, and 0 means not found.
        QCOMPARE(LastCharPos(u'.', QStringLiteral("a.b.c")), 4);
        QCOMPARE(LastCharPos(u'.', QString()), 0);
        // DomainOf returns what follows the first '@', or the whole text when there is none.
        QCOMPARE(DomainOf(QStringLiteral("nobody")), QStringLiteral("nobody"));
        QCOMPARE(DomainOf(QStringLiteral("a@b@c")), QStringLiteral("b@c"));
        // The literal pair \r\n in the text becomes a single CR, as the expected "Line\rTwo"
        // shows.
        QCOMPARE(UnescapeLineBreaks(QStringLiteral("Line\\r\\nTwo")), QStringLiteral("Line\rTwo"));
        // ñ becomes %F1, its Windows-1252 byte in hex.
        QCOMPARE(EscapeEnye(QStringLiteral("Español")), QStringLiteral("Espa%F1ol"));
    }

    void cp1252RoundTrip()
    {
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all.append(static_cast<char>(b));
        // All 256 byte values are decoded in order, so text[i] is the character for byte i.
        const QString text = fromCp1252(all);
        // Byte 0x80 is the euro sign, while 0xF1 maps to the same code point as in Latin-1.
        QCOMPARE(text[0x80], QChar(0x20AC));
        QCOMPARE(text[0xF1], QChar(0xF1));
        QByteArray back = toCp1252(text);
        // The five bytes Windows-1252 leaves unassigned are not required to survive the round
        // trip, so they are put back by hand. Every other byte must come back as itself.
        for (int unassigned : {0x81, 0x8D, 0x8F, 0x90, 0x9D})
            back[unassigned] = static_cast<char>(unassigned);
        QCOMPARE(back, all);
        // A character with no Windows-1252 byte is written as '?'.
        QCOMPARE(toCp1252(QStringLiteral("\u4E2D")), QByteArray("?"));
    }

    void logLinesKeepOrderAcrossThreads()
    {
        // The recording desktop collects what reaches the log view; logTexts gives each line's
        // text in order.
        test::RecordingDesktop desktop;
        QFile::remove(LogFilePath());
        UpdateOptions([](TOpciones &o) { o.UseLog = true; });
        // An empty append writes a bare CR LF. That is why the file must begin with "\r\n[" and
        // the first two bytes are skipped below.
        AppendLogFile(QString());
        constexpr int kThreads = 4, kLines = 200;
        QList<QThread *> threads;
        // Four threads add 200 lines each at once. The interleaving is free, but the file and the
        // view must agree on it line by line.
        for (int t = 0; t < kThreads; ++t)
            threads << QThread::create([t] {
                for (int i = 0; i < kLines; ++i)
                    AddLogLine(QStringLiteral("t%1 line %2").arg(t).arg(i));
            });
        for (QThread *t : threads)
            t->start();
        for (QThread *t : threads) {
            // The 20-second bound makes a hang fail the test instead of blocking it.
            QVERIFY(t->wait(20000));
            delete t;
        }
        const QByteArray file = readLog();
        QVERIFY(file.startsWith("\r\n["));
        // Splitting on '\n' leaves each line's '\r', which the stamp pattern expects and trimmed()
        // removes.
        const QList<QByteArray> fileLines = file.mid(2).split('\n');
        const QStringList view = desktop.logTexts();
        QCOMPARE(view.size(), kThreads * kLines);
        for (int i = 0; i < view.size(); ++i)  // same order in the view and the file
            QVERIFY(fileLines[i].trimmed().endsWith(view[i].toLatin1()));
        QRegularExpression stamp(QStringLiteral("^\\[\\d{4}/\\d\\d/\\d\\d, \\d\\d:\\d\\d:\\d\\d\\] t\\d line \\d+\\r$"));
        QVERIFY(stamp.match(QString::fromLatin1(fileLines[0])).hasMatch());
    }

    void logFileLineForms()
    {
        test::RecordingDesktop desktop;
        QFile::remove(LogFilePath());
        // A fixed clock makes every stamp exact, so the whole file can be compared byte for byte.
        SetClock([] { return QDateTime(QDate(2004, 3, 7), QTime(7, 5, 9)); });
        UpdateOptions([](TOpciones &o) { o.UseLog = true; });
        AddLogLine(QStringLiteral("Hola"));
        // An empty line is written as a bare CR LF with no stamp.
        AddLogLine(QString());
        // AddLogLine does not escape: the message's own CR LF goes to the file as given, and its
        // second line has no stamp.
        AddLogLine(QStringLiteral("Socket Error # 10061\r\nConnection refused."));
        QCOMPARE(readLog(), QByteArray("[2004/03/07, 07:05:09] Hola\r\n\r\n"
                                       "[2004/03/07, 07:05:09] Socket Error # 10061\r\nConnection refused.\r\n"));
        // The view's line for the empty message is the time alone followed by a space. The view
        // shows no date, unlike the file.
        QCOMPARE(desktop.viewLines().value(1), QStringLiteral("07:05:09 "));
        UpdateOptions([](TOpciones &o) { o.UseLog = false; });
        QFile::remove(LogFilePath());
        // With UseLog off, lines still reach the view, but no file is created.
        AddLogLine(QStringLiteral("view only"));
        QVERIFY(!QFile::exists(LogFilePath()));
        QCOMPARE(desktop.logTexts().last(), QStringLiteral("view only"));
    }

    void trimKeepsTheLastLines_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("firstKept");
        // The trim keeps the last max lines, so the first kept line is lines − max + 1: 250 − 200
        // + 1 = 51. With as many lines as max or fewer, all are kept.
        QTest::newRow("250 of 200") << 250 << 200 << 51;
        QTest::newRow("120 of 200") << 120 << 200 << 1;
        QTest::newRow("200 of 200") << 200 << 200 << 1;
        // A maximum of 0 empties the file; firstKept 0 stops the expected-content loop at once.
        QTest::newRow("zero") << 5 << 0 << 0;
    }
    void trimKeepsTheLastLines()
    {
        QFETCH(int, lines);
        QFETCH(int, max);
        QFETCH(int, firstKept);
        QByteArray content;
        for (int i = 1; i <= lines; ++i)
            content += "line " + QByteArray::number(i) + (i % 2 ? "\n" : "\r");
        QFile file(LogFilePath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        UpdateOptions([max](TOpciones &o) { o.MaxLinesLog = max; });
        TrimLogFile();
        QByteArray expected;
        for (int i = firstKept; firstKept > 0 && i <= lines; ++i)
            expected += "line " + QByteArray::number(i) + "\r\n";
        QCOMPARE(readLog(), expected);
    }

    // The log holds mail addresses: a new file is the owner's alone. A link
    // the user made is followed; one planted by another user, a FIFO or a
    // directory in its place takes no line (the view keeps them) and never
    // blocks, at a line or at the trim.
    void logFileIsPrivateAndNeverAPlantedOne_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("written");  // the line reached the file (or the link's target)
        QTest::newRow("new file") << "none" << true;
        QTest::newRow("own link") << "own link" << true;
        QTest::newRow("planted link") << "planted link" << false;
        QTest::newRow("FIFO") << "fifo" << false;
        QTest::newRow("directory") << "dir" << false;
    }
    void logFileIsPrivateAndNeverAPlantedOne()
    {
        QFETCH(QString, setup);
        QFETCH(bool, written);
        test::RecordingDesktop desktop;
        // A fresh directory lets each setup put its link, FIFO or directory exactly where
        // LogFilePath points.
        QTemporaryDir dir;
        SetProgramDir(dir.path());
        const QString target = dir.filePath(QStringLiteral("elsewhere.log"));
        const QByteArray log = QFile::encodeName(LogFilePath());
        if (setup.endsWith(QLatin1String("link"))) {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            // Both link cases make an empty target file and turn the log path into a link to it.
            QVERIFY(QFile::link(target, LogFilePath()));
            if (setup == "planted link") {
                if (::geteuid() != 0)
                    QSKIP("giving a link to another user needs the superuser");
                // As the superuser, lchown changes the owner of the link itself, not of its
                // target, to a uid other than root's. The link is then not the program owner's.
                QCOMPARE(::lchown(log.constData(), 65534, 65534), 0);
            }
        } else if (setup == "fifo") {
            // A FIFO with no reader would block a plain open for writing. The line must still
            // reach the view, and the test must finish.
            QCOMPARE(::mkfifo(log.constData(), 0600), 0);
        } else if (setup == "dir") {
            QVERIFY(QDir().mkdir(LogFilePath()));
        }
        UpdateOptions([](TOpciones &o) {
            o.UseLog = true;
            o.MaxLinesLog = 10;
        });
        AddLogLine(QStringLiteral("to the file"));
        // The trim runs as well, so it too is checked against each setup.
        TrimLogFile();
        // The shared directory is restored before the checks, since the other tests use it.
        SetProgramDir(m_dir.path());
        // Whatever happens to the file, the view gets the line exactly once.
        QCOMPARE(desktop.logTexts(), QStringList{QStringLiteral("to the file")});
        // For the link cases, the line is looked for in the target; otherwise at the log path
        // itself.
        const QString file = setup.endsWith(QLatin1String("link")) ? target : dir.filePath(QStringLiteral("quickPost.log"));
        QFile check(file);
        // OpenRegularFileForTest keeps this check from blocking on the FIFO.
        const bool hasLine = OpenRegularFileForTest(check) && check.readAll().contains("to the file");
        QCOMPARE(hasLine, written);
        if (setup == "none") {
            struct stat info{};
            QCOMPARE(::stat(log.constData(), &info), 0);
            // A log file the program creates has permission bits 0600: read and write for its
            // owner only.
            QCOMPARE(info.st_mode & 0777, mode_t(0600));
        }
        if (setup.endsWith(QLatin1String("link")))
            QVERIFY(QFileInfo(dir.filePath(QStringLiteral("quickPost.log"))).isSymLink());
    }
};

QTEST_GUILESS_MAIN(HelpersTest)
#include "tst_helpers.moc"
