// Qt's own texts (the buttons of message boxes, the font and colour choosers)
// in the program's language: the system's qtbase_xx.qm for the language file's
// LangID. UI thread.
#pragma once
#include <QLocale>
#include <QString>

namespace qp {

// The locale of a language by its file's LangID; QLocale::C when it has none.
QLocale LanguageLocale(const QString &language);
// Loads Qt's translation for the language, replacing the one loaded before,
// and tells every window that the language changed (they take their texts
// again). Does nothing when that language is already the one loaded.
void LoadQtTranslations(const QString &language);

} // namespace qp
