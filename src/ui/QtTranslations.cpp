// Qt's translations, one translator for the application's life.
#include "ui/QtTranslations.h"
#include "core/IniFile.h"
#include "i18n/Translate.h"
#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QTranslator>

namespace qp {

QLocale LanguageLocale(const QString &language)
{
    const auto id = IniFile(LanguageFilePath(language)).value(QStringLiteral("Information"), QStringLiteral("LangID"));
    bool ok = false;
    const int wanted = id ? id->toInt(&ok) : 0;
    if (!ok || wanted <= 0)
        return QLocale::c();
    // The first language of that number (C shares English's and is skipped).
    for (int l = QLocale::C + 1; l <= QLocale::LastLanguage; ++l)
        if (PrimaryLanguageId(QLocale::Language(l)) == wanted)
            return QLocale(QLocale::Language(l));
    return QLocale::c();
}

void LoadQtTranslations(const QString &language)
{
    static QTranslator *translator = nullptr;
    static QString loaded;
    static bool any = false;
    if (any && language == loaded)
        return;
    any = true;
    loaded = language;
    if (translator) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
    auto fresh = std::make_unique<QTranslator>();
    const QLocale locale = LanguageLocale(language);
    if (locale.language() != QLocale::C
        && fresh->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        translator = fresh.release();
        QCoreApplication::installTranslator(translator);
    }
    // Also when no translator came or went: the program's own texts changed.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(qApp, &change);
}

} // namespace qp
