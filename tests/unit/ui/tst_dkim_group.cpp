// The DKIM group of the settings dialog: its fields to and from the settings
// file, and the key maker (a new 0600 key file, the DNS record shown, never
// over an existing file, a warning when a field is missing). Offscreen; boxes
// are recorded.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "i18n/Translate.h"
#include "ui/DkimGroup.h"
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

using namespace qp;
using test::RecordingDesktop;

// Drives the DKIM group widget offscreen, looking up its fields by object name. Message boxes are
// caught by a RecordingDesktop.
class DkimGroupTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // findChild returns null when no widget has that name, so a renamed field makes the test crash
    // at the call.
    static QLineEdit *edit(DkimGroup &g, const char *name)
    {
        return g.findChild<QLineEdit *>(QLatin1String(name));
    }

private Q_SLOTS:
    // The settings file and the key files end up in the temporary directory, with paths built from
    // m_dir.
    void initTestCase() { SetProgramDir(m_dir.path() + u'/'); }

    void fieldsRoundTripThroughTheSettingsFile()
    {
        DkimGroup group(nullptr);
        // Surrounding blanks, empty entries and mixed case are cleaned up: the domains are
        // trimmed, lowercased, and the empty ones dropped.
        edit(group, "txtDkimDomains")->setText(QStringLiteral(" Uno.Test,, dos.test ,"));
        edit(group, "txtDkimSelector")->setText(QStringLiteral(" s2026 "));
        edit(group, "txtDkimKeyFile")->setText(QStringLiteral("dkim.pem"));
        TOpciones options;
        group.copyTo(options);
        QCOMPARE(options.DKIMDomains, (QStringList{"uno.test", "dos.test"}));
        QCOMPARE(options.DKIMSelector, QStringLiteral("s2026"));
        // The options are saved, reset to defaults and loaded again, so the values compared come
        // back from the file.
        SetOptions(options);
        QVERIFY(SaveOptions());
        SetOptions(TOpciones());
        LoadOptions();
        QCOMPARE(CurrentOptions()->DKIMDomains, options.DKIMDomains);
        QCOMPARE(CurrentOptions()->DKIMSelector, options.DKIMSelector);
        QCOMPARE(CurrentOptions()->DKIMKeyFile, options.DKIMKeyFile);
        DkimGroup shown(nullptr);
        shown.fill(*CurrentOptions());
        // When shown again, the domains are joined with ", ".
        QCOMPARE(edit(shown, "txtDkimDomains")->text(), QStringLiteral("uno.test, dos.test"));
    }

    void makesKeyAndShowsRecord()
    {
        RecordingDesktop desktop;
        DkimGroup group(nullptr);
        // The texts are applied first, so the boxes compare equal to the translated strings.
        group.applyTexts();
        auto *button = group.findChild<QPushButton *>(QStringLiteral("btnDkimKey"));
        edit(group, "txtDkimDomains")->setText(QStringLiteral("uno.test"));
        edit(group, "txtDkimKeyFile")->setText(QStringLiteral("nueva.pem"));
        // With no selector, the only result is a warning box, and no key file is written.
        button->click(); // no selector
        QCOMPARE(desktop.boxes().size(), 1);
        QCOMPARE(desktop.boxes().last().text, Text(texts::Configuration307));
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("nueva.pem"))));

        edit(group, "txtDkimSelector")->setText(QStringLiteral("sel"));
        // Choosing index 1 of the key type box gives "k=ed25519" in the record.
        group.findChild<QComboBox *>(QStringLiteral("cbDkimKeyType"))->setCurrentIndex(1);
        button->click();
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(m_dir.filePath(QStringLiteral("nueva.pem"))).constData(), &st), 0);
        // Only the owner may read and write the new key file.
        QCOMPARE(st.st_mode & 0777, 0600u);
        const QString record = group.recordLine();
        QVERIFY2(record.startsWith(QStringLiteral("sel._domainkey.uno.test TXT \"v=DKIM1; k=ed25519; p=")),
                 qPrintable(record));
        QCOMPARE(desktop.boxes().size(), 2);
        // The box that confirms the key ends with the DNS record line.
        QVERIFY(desktop.boxes().last().text.endsWith(record));

        // A second key never replaces the first: an error, and the record stays.
        button->click();
        QCOMPARE(desktop.boxes().size(), 3);
        // The error names the path and the system text for EEXIST.
        QCOMPARE(desktop.boxes().last().text,
                 Format(texts::Configuration306, {m_dir.filePath(QStringLiteral("nueva.pem")),
                                                  QString::fromLocal8Bit(std::strerror(EEXIST))}));
        QCOMPARE(group.recordLine(), record);
    }
};

QTEST_MAIN(DkimGroupTest)
#include "tst_dkim_group.moc"
