// Alt+letter in every shipped language file: the controls reachable at once
// (a tab page of the settings dialog with the tab titles and the buttons
// outside the tabs, the main window, each menu, the queue window) never share
// a mnemonic. Offscreen.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "ui/MainWindow.h"
#include "ui/QueueWindow.h"
#include "ui/SettingsDialog.h"
#include <QAbstractButton>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

namespace {

// Returns the lowercased character after the first lone '&', stepping over each "&&" pair, or a
// null QChar if there is none. For "Save && &Quit", the '&' at index 5 is followed by '&', so i
// moves past both; the '&' at index 8 is followed by 'Q', giving 'q'. Because the loop needs i + 1
// in range, a trailing '&' never counts.
QChar mnemonicOf(const QString &text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != u'&')
            continue;
        if (text[i + 1] != u'&')
            return text[i + 1].toLower();
        ++i;  // "&&" is a plain ampersand
    }
    return {};
}

// The texts with a mnemonic of the controls under `root`, leaving out what lies under `skip`.
QStringList mnemonicTexts(QWidget *root, QWidget *skip = nullptr)
{
    QStringList texts;
    for (QWidget *w : root->findChildren<QWidget *>()) {
        // isAncestorOf drops the skipped widget's whole subtree, so the tab pages can be collected
        // apart from the rest of the dialog.
        if (skip && (w == skip || skip->isAncestorOf(w)))
            continue;
        QString text;
        // Only buttons, labels with a buddy and checkable group boxes are read; any other widget
        // leaves text empty and is dropped below.
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            text = button->text();
        else if (auto *label = qobject_cast<QLabel *>(w); label && label->buddy())
            text = label->text();
        else if (auto *group = qobject_cast<QGroupBox *>(w); group && group->isCheckable())
            text = group->title();
        if (!mnemonicOf(text).isNull())
            texts << text;
    }
    return texts;
}

// "letter: text, text" for each letter used more than once.
QStringList collisions(const QStringList &texts)
{
    // Keys are already lowercased, so "&Save" and "&save" collide. QMap also keeps the report in
    // letter order.
    QMap<QChar, QStringList> byLetter;
    for (const QString &text : texts)
        if (const QChar letter = mnemonicOf(text); !letter.isNull())
            byLetter[letter] << text;
    QStringList found;
    for (auto it = byLetter.cbegin(); it != byLetter.cend(); ++it)
        if (it->size() > 1)
            found << QString(it.key()) + QStringLiteral(": ") + it->join(QStringLiteral(", "));
    return found;
}

} // namespace

class MnemonicsTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<test::RecordingDesktop> m_desktop;

private Q_SLOTS:
    void initTestCase()
    {
        SetProgramDir(m_dir.path());
        QDir().mkpath(m_dir.filePath(QStringLiteral("lang")));
        m_desktop = std::make_unique<test::RecordingDesktop>();
        // Paired with ReleaseDeliverySlots in cleanupTestCase.
        CreateDeliverySlots(3);
    }
    void cleanupTestCase() { ReleaseDeliverySlots(); }

    void noTwoControlsShareALetter_data()
    {
        QTest::addColumn<QString>("file");
        const QDir source(qEnvironmentVariable("QP_SOURCE_DIR") + QStringLiteral("/lang"));
        const QStringList files = source.entryList({QStringLiteral("*.ini")}, QDir::Files, QDir::Name);
        // Guards against QP_SOURCE_DIR being unset or wrong, which would otherwise yield zero rows
        // and a silent pass.
        QVERIFY(files.size() >= 6);
        for (const QString &file : files)
            QTest::newRow(qPrintable(file)) << source.filePath(file);
    }
    void noTwoControlsShareALetter()
    {
        QFETCH(QString, file);
        const QString name = QFileInfo(file).completeBaseName();
        const QString copy = m_dir.filePath(QStringLiteral("lang/") + QFileInfo(file).fileName());
        // QFile::copy refuses to overwrite, so any stale copy is removed first.
        QFile::remove(copy);
        QVERIFY(QFile::copy(file, copy));
        // The language is the file's base name, e.g. "English.ini" selects "English".
        UpdateOptions([&](TOpciones &o) { o.Language = name; });

        QMap<QString, QStringList> groups;
        SettingsDialog dialog;
        auto *tabs = dialog.findChild<QTabWidget *>();
        QVERIFY(tabs);
        // Each tab page is checked together with the controls outside the tabs and every tab
        // title, but never against another page.
        QStringList outside = mnemonicTexts(&dialog, tabs);
        for (int i = 0; i < tabs->count(); ++i)
            outside << tabs->tabText(i);
        for (int i = 0; i < tabs->count(); ++i)
            groups.insert(QStringLiteral("settings tab %1").arg(i + 1), outside + mnemonicTexts(tabs->widget(i)));

        MainWindow window(true);
        window.ApplyMainTexts();
        groups.insert(QStringLiteral("main window"), mnemonicTexts(&window));
        // Each menu is its own group, keyed by its objectName. Actions without a mnemonic are
        // harmless here because collisions ignores them.
        for (QMenu *menu : window.findChildren<QMenu *>()) {
            QStringList texts;
            for (QAction *action : menu->actions())
                texts << action->text();
            groups.insert(menu->objectName(), texts);
        }
        QueueWindow queue;
        groups.insert(QStringLiteral("queue window"), mnemonicTexts(&queue));

        // Every collision in every group is gathered, so a single failure lists them all.
        QStringList found;
        for (auto it = groups.cbegin(); it != groups.cend(); ++it)
            for (const QString &collision : collisions(*it))
                found << it.key() + QStringLiteral(" - ") + collision;
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
    }
};

QTEST_MAIN(MnemonicsTest)
#include "tst_mnemonics.moc"
