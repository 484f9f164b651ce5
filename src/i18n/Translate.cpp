// Lookups in the current language file, and the choice of the language at the
// first start. Every lookup looks at the file anew (a parsed copy serves while
// the file is unchanged), so an edited file shows at once.
#include "i18n/Translate.h"
#include "core/IniFile.h"
#include "core/Options.h"
#include "core/ProgramLocation.h"
#include "core/TextHelpers.h"
#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <algorithm>

namespace qp {
namespace {

std::optional<QString> lookUp(const QString &section, const QString &key)
{
    const QString language = CurrentLanguage();
    if (language.isEmpty())
        return std::nullopt;
    // The file named exactly after the language, as it nearly always is; the
    // search of the directory only when that one cannot be read.
    const QString exact = LanguageDir() + language + QStringLiteral(".ini");
    bool readable = false;
    auto value = IniFile(exact).value(section, key, &readable);
    if (readable)
        return value;
    const QString other = LanguageFilePath(language);
    return other == exact ? std::nullopt : IniFile(other).value(section, key);
}

QString menuName(const QString &fileName)
{
    QString name = fileName.left(fileName.size() - 4);
    if (!name.isEmpty() && name[0] >= u'a' && name[0] <= u'z')
        name[0] = name[0].toUpper();
    return name;
}

QStringList languageFiles()
{
    QDir dir(LanguageDir());
    if (!dir.exists())
        return {};
    return dir.entryList({QStringLiteral("*.ini")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
}

} // namespace

QString TranslateText(const QString &def, const QString &section, const QString &key)
{
    return UnescapeLineBreaks(lookUp(section, key).value_or(def));
}

QString TranslateFormat(const QString &def, const QString &section, const QString &key)
{
    const QString text = TranslateText(def, section, key);
    const QString s = QStringLiteral("%s");
    return CountOccurrences(text, s) == CountOccurrences(def, s) ? text : def;
}

int TranslateInteger(int def, const QString &section, const QString &key)
{
    const auto value = lookUp(section, key);
    return value ? ParseIniInteger(*value).value_or(def) : def;
}

QString FillFormat(const QString &format, const QStringList &args)
{
    QString out;
    qsizetype from = 0;
    int next = 0;
    for (qsizetype at = format.indexOf(QLatin1String("%s")); at >= 0;
         at = format.indexOf(QLatin1String("%s"), from)) {
        out += format.mid(from, at - from);
        out += next < args.size() ? args[next] : QString();
        ++next;
        from = at + 2;
    }
    return out + format.mid(from);
}

QString Text(const TextEntry &entry)
{
    return TranslateText(QString::fromUtf8(entry.defaultText), QLatin1String(entry.section),
                         QLatin1String(entry.key));
}

QString Format(const TextEntry &entry, const QStringList &args)
{
    return FillFormat(TranslateFormat(QString::fromUtf8(entry.defaultText), QLatin1String(entry.section),
                                      QLatin1String(entry.key)),
                      args);
}

int Integer(const IntegerEntry &entry)
{
    return TranslateInteger(entry.defaultValue, QLatin1String(entry.section), QLatin1String(entry.key));
}

QString CurrentLanguage() { return CurrentOptions()->Language; }

QString LanguageDir() { return LanguageFilesDir(); }

QString LanguageFilePath(const QString &language)
{
    const QString wanted = language + QStringLiteral(".ini");
    const QString exact = LanguageDir() + wanted;
    if (QFileInfo::exists(exact))
        return exact;
    // The menu shows "english.ini" as "English": find the file whatever the case of its letters.
    for (const QString &file : languageFiles())
        if (file.compare(wanted, Qt::CaseInsensitive) == 0)
            return LanguageDir() + file;
    return exact;
}

QStringList AvailableLanguages()
{
    QStringList names;
    for (const QString &file : languageFiles())
        names << menuName(file);
    // By their names as a reader sorts them: "Español" after "English", whatever the file system's order.
    // The C locale would sort by code points, "Ñ" after "Z".
    const QLocale system = QLocale::system();
    QCollator collator(system.language() == QLocale::C ? QLocale(QLocale::English) : system);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(names.begin(), names.end(), collator);
    return names;
}

int SystemPrimaryLanguageId() { return PrimaryLanguageId(QLocale::system().language()); }

int PrimaryLanguageId(QLocale::Language language)
{
    // Primary language numbers of Windows locale identifiers (the low 10 bits).
    switch (language) {
    case QLocale::Arabic: return 0x01;
    case QLocale::Bulgarian: return 0x02;
    case QLocale::Catalan: return 0x03;
    case QLocale::Chinese: return 0x04;
    case QLocale::Czech: return 0x05;
    case QLocale::Danish: return 0x06;
    case QLocale::German: return 0x07;
    case QLocale::Greek: return 0x08;
    case QLocale::English: return 0x09;
    case QLocale::Spanish: return 0x0A;
    case QLocale::Finnish: return 0x0B;
    case QLocale::French: return 0x0C;
    case QLocale::Hebrew: return 0x0D;
    case QLocale::Hungarian: return 0x0E;
    case QLocale::Icelandic: return 0x0F;
    case QLocale::Italian: return 0x10;
    case QLocale::Japanese: return 0x11;
    case QLocale::Korean: return 0x12;
    case QLocale::Dutch: return 0x13;
    case QLocale::NorwegianBokmal: return 0x14;
    case QLocale::Polish: return 0x15;
    case QLocale::Portuguese: return 0x16;
    case QLocale::Romanian: return 0x18;
    case QLocale::Russian: return 0x19;
    case QLocale::Croatian: return 0x1A;
    case QLocale::Slovak: return 0x1B;
    case QLocale::Swedish: return 0x1D;
    case QLocale::Turkish: return 0x1F;
    case QLocale::Ukrainian: return 0x22;
    case QLocale::Basque: return 0x2D;
    case QLocale::Galician: return 0x56;
    case QLocale::Thai: return 0x1E;
    case QLocale::Urdu: return 0x20;
    case QLocale::Indonesian: return 0x21;
    case QLocale::Belarusian: return 0x23;
    case QLocale::Slovenian: return 0x24;
    case QLocale::Estonian: return 0x25;
    case QLocale::Latvian: return 0x26;
    case QLocale::Lithuanian: return 0x27;
    case QLocale::Persian: return 0x29;
    case QLocale::Vietnamese: return 0x2A;
    case QLocale::Serbian: return 0x1A;  // shares its number with Croatian
    case QLocale::Hindi: return 0x39;
    case QLocale::C: return 0x09;  // the C/POSIX locale reads as English
    default: return 0;  // no language number: no file matches, "Español" stays
    }
}

void ChooseInitialLanguage(int langId)
{
    QString chosen = QStringLiteral("Español");
    const QString wanted = QString::number(langId);
    for (const QString &file : languageFiles()) {
        const auto id = IniFile(LanguageDir() + file).value(QStringLiteral("Information"), QStringLiteral("LangID"));
        if (id && *id == wanted) {
            chosen = menuName(file);
            break;
        }
    }
    UpdateOptions([&](TOpciones &o) { o.Language = chosen; });
}

} // namespace qp
