// Where the program keeps its files: portable beside the binary, or installed with the
// user's data directory, and the command line's program directory.
#include "core/Options.h"
#include "core/ProgramLocation.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

class ProgramLocationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void choice_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("langBeside");
        QTest::addColumn<bool>("installedData");
        QTest::addColumn<QString>("programDir");
        QTest::addColumn<QString>("languageDir");
        QTest::addColumn<bool>("installed");
        const QString bin = QStringLiteral("/opt/qp/bin/"), data = QStringLiteral("/home/u/.local/share/quickPost/");
        const QString shipped = QStringLiteral("/opt/qp/share/quickPost/lang/");
        // A writable binary directory with lang beside it is portable: the program directory is
        // the binary's, with a trailing slash.
        QTest::newRow("build tree") << true << true << false << bin << bin + "lang/" << false;
        // A portable copy is used even when an installation's data is present.
        QTest::newRow("portable copy beside an installation") << true << true << true << bin << bin + "lang/" << false;
        // A writable directory without lang beside it is still portable, and the language
        // directory is named beside the binary.
        QTest::newRow("bare copy, nothing installed") << true << false << false << bin << bin + "lang/" << false;
        // Without lang beside it but with installed data, the program is installed, even in a
        // writable directory. Files go to the program's folder under dataHome, and languages come
        // from the installed data directory.
        QTest::newRow("installed, run by root") << true << false << true << data << shipped << true;
        QTest::newRow("installed, read-only") << false << false << true << data << shipped << true;
        // A read-only directory forces the data directory, but lang files beside the binary are
        // still used.
        QTest::newRow("read-only copy with lang beside") << false << true << false << data << bin + "lang/" << true;
    }
    void choice()
    {
        QFETCH(bool, writable);
        QFETCH(bool, langBeside);
        QFETCH(bool, installedData);
        ProgramSurroundings s;
        s.executableDir = QStringLiteral("/opt/qp/bin");
        s.executableDirWritable = writable;
        s.languageDirBeside = langBeside;
        s.installedDataDir = QStringLiteral("/opt/qp/share/quickPost");
        s.installedDataPresent = installedData;
        s.dataHome = QStringLiteral("/home/u/.local/share/");
        const ProgramLocation location = LocateProgram(s);
        QTEST(location.programDir, "programDir");
        QTEST(location.languageDir, "languageDir");
        QTEST(location.installed, "installed");
    }

    void rootDirectoryGetsOneSeparator()
    {
        ProgramSurroundings s;
        s.executableDir = QStringLiteral("/");
        // The root directory keeps its single slash and is not doubled to "//".
        QCOMPARE(LocateProgram(s).programDir, QStringLiteral("/"));
    }

    void relativeDataHomeIsIgnored()
    {
        // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share. An absolute one is used
        // as given, without a trailing slash.
        qputenv("XDG_DATA_HOME", "relative/share");
        QCOMPARE(CurrentSurroundings().dataHome, QDir::homePath() + QStringLiteral("/.local/share"));
        qputenv("XDG_DATA_HOME", "/srv/data");
        QCOMPARE(CurrentSurroundings().dataHome, QStringLiteral("/srv/data"));
        qunsetenv("XDG_DATA_HOME");
    }

    void commandLineDirectoryUsesItsOwnLanguagesOrTheShippedOnes()
    {
        QTemporaryDir dir;
        // UseProgramDir adds the missing trailing slash, and both getters report the directory
        // with it.
        UseProgramDir(dir.path());
        QCOMPARE(ProgramDir(), dir.path() + u'/');
        QCOMPARE(CommandLineProgramDir(), dir.path() + u'/');
        // With no lang directory inside, the language files come from wherever the surroundings
        // place them.
        QCOMPARE(LanguageFilesDir(), LocateProgram(CurrentSurroundings()).languageDir);
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("lang")));
        // Once lang exists it is used, and a trailing slash already given is not doubled.
        UseProgramDir(dir.path() + QStringLiteral("/"));
        QCOMPARE(LanguageFilesDir(), dir.path() + QStringLiteral("/lang/"));
        QCOMPARE(SettingsPath(), dir.path() + QStringLiteral("/Configuracion"));

        // The autostart entry starts the same binary with the same directory.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
        SetRunAtStartup(false, true);
        QFile entry(AutostartEntryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        // Exec quotes the binary path and the program directory separately, each in double quotes,
        // with the directory's trailing slash.
        QVERIFY(entry.readAll().contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8()
                                         + "\" --program-dir \"" + QFile::encodeName(dir.path()) + "/\"\n"));
        qunsetenv("XDG_CONFIG_HOME");
    }
};

QTEST_GUILESS_MAIN(ProgramLocationTest)
#include "tst_program_location.moc"
