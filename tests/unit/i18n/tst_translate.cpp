// Text lookups, the first-start language choice and the shipped language files.
#include "core/IniFile.h"
#include "core/Options.h"
#include "i18n/Translate.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

// All test functions share m_dir, and Qt runs them in declaration order, so their order matters:
// noLanguageDirectory runs while no "lang" directory exists yet, and the test.ini written by
// lookups is still there when firstStartChoosesByLanguageNumber lists it as "Test".
class TranslateTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Creates "lang" if it is needed; Truncate lets a test rewrite a file in place.
    void writeLanguage(const QString &file, const QByteArray &content)
    {
        QDir().mkpath(m_dir.filePath(QStringLiteral("lang")));
        QFile f(m_dir.filePath(QStringLiteral("lang/") + file));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    static void useLanguage(const QString &name)
    {
        UpdateOptions([&](TOpciones &o) { o.Language = name; });
    }

private Q_SLOTS:
    void initTestCase() { SetProgramDir(m_dir.path()); }

    void noLanguageDirectory()
    {
        // With no language files, even number 9 falls back to Español, and the texts come from the
        // built-in Spanish table.
        ChooseInitialLanguage(9);
        QCOMPARE(CurrentLanguage(), QStringLiteral("Español"));
        QVERIFY(AvailableLanguages().isEmpty());
        QCOMPARE(Text(texts::Main001), QStringLiteral("Estado:"));
        // The built-in text keeps its line breaks as three carriage returns.
        QCOMPARE(Text(texts::Dialogs005).count(u'\r'), 3);
    }

    void lookups()
    {
        writeLanguage(QStringLiteral("test.ini"),
                      "[Information]\r\nLangID=7\r\n"
                      "[Log]\r\n"
                      "013=Verbinde ohne Platzhalter\r\n"
                      "001=Auf %s (Port %s)\r\n"
                      "015=Erste\\r\\nZweite\r\n"
                      "005=\r\n"
                      "003=\r\n"
                      "[Configuration]\r\npOK-1=0x20\r\npOK-2=abc\r\n");
        useLanguage(QStringLiteral("test"));
        // The file's 013 holds no %s while one argument is given, and the result is the built-in
        // Spanish text, not the file's.
        QCOMPARE(Format(texts::Log013, {QStringLiteral("mx")}), QStringLiteral("Conectando con mx"));
        QCOMPARE(Format(texts::Log001, {QStringLiteral("127.0.0.1"), QStringLiteral("25")}),
                 QStringLiteral("Auf 127.0.0.1 (Port 25)"));
        QCOMPARE(Text(texts::Log015), QStringLiteral("Erste\rZweite"));
        QCOMPARE(Text(texts::Log005), QString());  // present but empty
        // Format with one argument does not use the empty 003 and falls back to the built-in
        // "Comando: MAIL FROM <%s>".
        QCOMPARE(Format(texts::Log003, {QStringLiteral("a@b")}), QStringLiteral("Comando: MAIL FROM <a@b>"));
        QCOMPARE(Text(texts::Log006), QStringLiteral("Reintentando resolución DNS"));  // missing key
        // The hexadecimal value is parsed: 0x20 = 32.
        QCOMPARE(Integer(texts::ConfigurationPOk1), 32);
        // "abc" is not a number, and the lookup gives 99, not 0.
        QCOMPARE(Integer(texts::ConfigurationPOk2), 99);
        // pCancel-1 is absent from the file, so the result comes from the code (381).
        QCOMPARE(Integer(texts::ConfigurationPCancel1), 381);

        // An edit of the file, even in place and of the same length, shows at the next lookup.
        writeLanguage(QStringLiteral("test.ini"), "[Log]\r\n015=Erste\\r\\nDritte\r\n");
        QCOMPARE(Text(texts::Log015), QStringLiteral("Erste\rDritte"));
    }

    void firstStartChoosesByLanguageNumber()
    {
        writeLanguage(QStringLiteral("english.ini"), "[Information]\r\nLangID=9\r\n");
        // 2057 & 0x3FF = 0x809 & 0x3FF = 9, which matches english.ini's LangID of 9, so English is
        // chosen.
        ChooseInitialLanguage(2057 & 0x3FF);
        QCOMPARE(CurrentLanguage(), QStringLiteral("English"));
        // No file has LangID 12: english.ini has 9 and test.ini has 7. The choice therefore falls
        // back to Español.
        ChooseInitialLanguage(12);
        QCOMPARE(CurrentLanguage(), QStringLiteral("Español"));
        QVERIFY(AvailableLanguages().contains(QStringLiteral("English")));
        // The file names are listed with a capital first letter: english.ini and test.ini show as
        // "English" and "Test".
        QVERIFY(AvailableLanguages().contains(QStringLiteral("Test")));
    }

    // A locale whose language matches no file keeps "Español", also when the
    // language has no number of its own; English is chosen only for English.
    void firstStartByLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("language");
        // The C locale also ends at English, so PrimaryLanguageId must map it to 9.
        QTest::newRow("English (UK)") << "en_GB" << "English";
        QTest::newRow("C locale") << "C" << "English";
        QTest::newRow("German, no file") << "de_DE" << "Español";
        QTest::newRow("Vietnamese") << "vi_VN" << "Español";
        QTest::newRow("Thai") << "th_TH" << "Español";
        QTest::newRow("Serbian") << "sr_RS" << "Español";
        QTest::newRow("Lithuanian") << "lt_LT" << "Español";
        QTest::newRow("Latvian") << "lv_LV" << "Español";
        QTest::newRow("Estonian") << "et_EE" << "Español";
        QTest::newRow("Swahili, no number") << "sw_KE" << "Español";
    }
    void firstStartByLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, language);
        writeLanguage(QStringLiteral("english.ini"), "[Information]\r\nLangID=9\r\n");
        ChooseInitialLanguage(PrimaryLanguageId(QLocale(locale).language()));
        QCOMPARE(CurrentLanguage(), language);
    }

    void shippedFileIsComplete_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("langId");
        // The language each shipped file serves; a new file needs its number here.
        const QHash<QString, QString> ids{{QStringLiteral("English"), QStringLiteral("9")},
                                          {QStringLiteral("Español"), QStringLiteral("10")},
                                          {QStringLiteral("Français"), QStringLiteral("12")},
                                          {QStringLiteral("Deutsch"), QStringLiteral("7")},
                                          {QStringLiteral("Português"), QStringLiteral("22")},
                                          {QStringLiteral("Italiano"), QStringLiteral("16")}};
        // Makes one row per .ini file shipped in the source tree, named by the file name without
        // its ".ini".
        const QDir dir(qEnvironmentVariable("QP_SOURCE_DIR") + QStringLiteral("/lang"));
        const QStringList files = dir.entryList({QStringLiteral("*.ini")}, QDir::Files);
        // If the directory is wrong or empty, there would be no rows and the test would pass
        // having checked nothing; this makes it fail instead.
        QVERIFY2(files.contains(QStringLiteral("English.ini")), qPrintable(dir.path()));
        for (const QString &file : files) {
            const QString name = file.chopped(4);
            // A file missing from ids gets "unknown", which never equals a LangID, so its row
            // fails until it is added.
            QTest::newRow(name.toUtf8()) << dir.filePath(file) << ids.value(name, QStringLiteral("unknown"));
        }
    }
    void shippedFileIsComplete()
    {
        QFETCH(QString, path);
        QFETCH(QString, langId);
        const IniFile file(path);
        QCOMPARE(file.readString(QStringLiteral("Information"), QStringLiteral("LangID")), langId);
        for (const TextEntry &entry : AllTextEntries()) {
            const auto value = file.value(QLatin1String(entry.section), QLatin1String(entry.key));
            const QByteArray where = QByteArray(entry.section) + '/' + entry.key;
            QVERIFY2(value && !value->isEmpty(), where);
            QVERIFY2(value->count(QStringLiteral("%s")) == QString::fromUtf8(entry.defaultText).count(QStringLiteral("%s")),
                     where);
        }
        for (const IntegerEntry &entry : AllIntegerEntries()) {
            const auto value = file.value(QLatin1String(entry.section), QLatin1String(entry.key));
            // Every integer entry must be present and parse, such as "0x20" in lookups.
            QVERIFY2(value && ParseIniInteger(*value), entry.key);
        }
    }
};

QTEST_GUILESS_MAIN(TranslateTest)
#include "tst_translate.moc"
