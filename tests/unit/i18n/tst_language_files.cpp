// The shipped Spanish file and the lookup of a language file by its name.
#include "core/IniFile.h"
#include "core/Options.h"
#include "i18n/Translate.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

// Each test function points the program directory at a temporary directory, so the language files
// it writes or copies under "lang" there are the ones the lookups read.
class LanguageFilesTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    // Qt runs this before every test function, so the first lookups already resolve against m_dir
    // rather than wherever the program directory was before.
    void initTestCase() { SetProgramDir(m_dir.path()); }

    // The way back to Spanish: a file that holds every built-in text as it is.
    void shippedSpanishFileHoldsTheBuiltInTexts()
    {
        // QP_SOURCE_DIR has to be set by whoever runs the test; if it is missing, the path becomes
        // "/lang/Español.ini", the check fails and the message prints that path.
        const QString path = qEnvironmentVariable("QP_SOURCE_DIR") + QStringLiteral("/lang/Español.ini");
        QVERIFY2(QFile::exists(path), qPrintable(path));
        const IniFile spanish(path);
        // 10 is the LangID the Spanish row of shippedFileIsComplete also expects.
        QCOMPARE(spanish.readString(QStringLiteral("Information"), QStringLiteral("LangID")), QStringLiteral("10"));
        QDir().mkpath(m_dir.filePath(QStringLiteral("lang")));
        // QFile::copy does not overwrite an existing file, so a copy left from an earlier run is
        // removed first.
        QFile::remove(m_dir.filePath(QStringLiteral("lang/Español.ini")));
        QVERIFY(QFile::copy(path, m_dir.filePath(QStringLiteral("lang/Español.ini"))));
        // Once Español is the language, Text reads from the copied file, so each comparison below
        // sets the file's text against the built-in default of the same entry.
        UpdateOptions([](TOpciones &o) { o.Language = QStringLiteral("Español"); });
        for (const TextEntry &entry : AllTextEntries()) {
            // Every text entry's key has to be present in the file; a failure prints the key.
            QVERIFY2(spanish.value(QLatin1String(entry.section), QLatin1String(entry.key)), entry.key);
            QString builtIn = QString::fromUtf8(entry.defaultText);
            // Main/009 is the one entry whose file text differs from its built-in default, so the
            // expected value is swapped for the menu form.
            if (QByteArray(entry.key) == "009" && QByteArray(entry.section) == "Main")
                builtIn = QStringLiteral("&Acerca de...");  // the menu's form; the about box drops the "&"
            // The file reader trims blanks at the ends of a value.
            QCOMPARE(Text(entry), builtIn.trimmed());
        }
        // Integer entries read from the file must come back equal to their built-in defaults.
        for (const IntegerEntry &entry : AllIntegerEntries())
            QCOMPARE(Integer(entry), entry.defaultValue);
    }

    // Each row pairs the name on disk with the configured language name, which differ only in
    // letter case; the last row needs case folding beyond ASCII, since Ñ/ñ and Ú/ú differ.
    void languageFileIsFoundWhateverTheCaseOfItsName_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("language");
        QTest::newRow("lower-case file") << QStringLiteral("english.ini") << QStringLiteral("English");
        QTest::newRow("upper-case file") << QStringLiteral("ENGLISH.INI") << QStringLiteral("English");
        QTest::newRow("exact") << QStringLiteral("English.ini") << QStringLiteral("English");
        QTest::newRow("non-ASCII letter") << QStringLiteral("ÑANDÚ.ini") << QStringLiteral("Ñandú");
    }
    void languageFileIsFoundWhateverTheCaseOfItsName()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, language);
        // Each row gets its own directory, so an earlier row's english.ini cannot be found in
        // place of this row's ENGLISH.INI.
        QTemporaryDir dir;
        SetProgramDir(dir.path());
        QDir().mkpath(dir.filePath(QStringLiteral("lang")));
        QFile f(dir.filePath(QStringLiteral("lang/") + fileName));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[Main]\r\n001=Status:\r\n");
        f.close();
        UpdateOptions([&](TOpciones &o) { o.Language = language; });
        QCOMPARE(Text(texts::Main001), QStringLiteral("Status:"));
        // The path returned carries the name as it is on disk, not the configured spelling.
        QCOMPARE(LanguageFilePath(language), dir.filePath(QStringLiteral("lang/") + fileName));
        // Points the program directory back at m_dir before this row's directory is deleted at the
        // end of the scope.
        SetProgramDir(m_dir.path());
    }
};

QTEST_GUILESS_MAIN(LanguageFilesTest)
#include "tst_language_files.moc"
