// Text lookups in the current language file (lang/<Language>.ini beside the
// program), with the built-in Spanish defaults. Nothing is cached: every lookup
// reads the file again. Any thread.
#pragma once
#include "i18n/TextTable.h"
#include <QLocale>
#include <QString>
#include <QStringList>
#include <initializer_list>

namespace qp {

QString TranslateText(const QString &def, const QString &section, const QString &key);
// Keeps the translation only when it holds as many "%s" as the default.
QString TranslateFormat(const QString &def, const QString &section, const QString &key);
int TranslateInteger(int def, const QString &section, const QString &key);

// Fills each "%s" of format, in order, with the next argument.
QString FillFormat(const QString &format, const QStringList &args);

// The same lookups through an entry of the text table.
QString Text(const TextEntry &entry);
QString Format(const TextEntry &entry, const QStringList &args);
int Integer(const IntegerEntry &entry);

// Language name in use (Language option); any thread reads it whole.
QString CurrentLanguage();
QString LanguageDir();                 // ProgramDir() + "lang/", or the installation's
QString LanguageFilePath(const QString &language);
// Base names of lang/*.ini with the first letter a-z upper-cased, sorted by the system's collation.
QStringList AvailableLanguages();
// Primary language number of the system locale, Windows numbering (Spanish 10, English 9, ...).
int SystemPrimaryLanguageId();
// The primary language number of a language (0 for one without a number).
int PrimaryLanguageId(QLocale::Language language);
// Sets Language: "Español", or the file whose LangID equals langId.
void ChooseInitialLanguage(int langId = SystemPrimaryLanguageId());

} // namespace qp
