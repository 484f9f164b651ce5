// The queue window: an open window takes every text of a new language at once
// (caption, buttons, column titles, states), and the state column holds a
// deferral's whole text. Offscreen.
#include "core/Options.h"
#include "queue/QueueActivity.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include "ui/QtTranslations.h"
#include "ui/QueueWindow.h"
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;

class QueueWindowTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        SetProgramDir(m_dir.path());
        QVERIFY(QDir().mkpath(QueueDir()));
        // Only English and Spanish are copied, the two languages the test switches between.
        QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("lang"))));
        const QString source = qEnvironmentVariable("QP_SOURCE_DIR") + QStringLiteral("/lang/");
        for (const QString &name : {QStringLiteral("English.ini"), QStringLiteral("Español.ini")})
            QVERIFY(QFile::copy(source + name, m_dir.filePath(QStringLiteral("lang/") + name)));
        // Queue entry 1 is the one the retry-schedule lambda below gives a time to.
        QFile spool(SpoolFilePath(1));
        QVERIFY(spool.open(QIODevice::WriteOnly));
        spool.write(SpoolHeaderBlock({"bob@example.org"}, SpoolMarkerOriginal)
                    + "From: <ana@example.com>\r\n\r\nhola\r\n.\r\n");
        // Clears queue activity so the window starts from only the spool file written above.
        ClearQueueActivity();
    }

    void openWindowFollowsTheLanguageAtOnce()
    {
        UpdateOptions([](TOpciones &o) { o.Language = QStringLiteral("Español"); });
        LoadQtTranslations(QStringLiteral("Español"));
        // Taken over at start with its retry schedule: deferred, to another day.
        const QDateTime next = QDateTime::currentDateTime().addDays(2);
        QueueWindow window([next](int n) { return n == 1 ? std::optional(next) : std::nullopt; });
        window.show();
        // Waiting for exposure lets the table lay out its columns before any width is measured.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *table = window.findChild<QTableView *>();
        // Re-reads the window on every call so QTRY_COMPARE can poll it. section(u' ', 0, 1) keeps
        // just the first two words of the state, dropping the date and time that depend on now.
        const auto texts = [&] {
            QStringList buttons;
            for (QPushButton *b : window.findChildren<QPushButton *>())
                buttons << b->text();
            return QStringList{window.windowTitle(), buttons.join(u'|'),
                               table->model()->headerData(QueueModel::State, Qt::Horizontal).toString(),
                               table->model()->index(0, QueueModel::State).data().toString().section(u' ', 0, 1)};
        };
        // Button texts are joined with '|' in findChildren order.
        QCOMPARE(texts(), (QStringList{"quickPost: Cola de correo", "&Reintentar ahora|&Borrar", "Estado",
                                       "Aplazado hasta"}));

        UpdateOptions([](TOpciones &o) { o.Language = QStringLiteral("English"); });
        LoadQtTranslations(QStringLiteral("English"));
        // The same open window must change; QTRY_COMPARE spins the event loop until it does or
        // times out.
        QTRY_COMPARE(texts(), (QStringList{"quickPost: Mail queue", "&Retry now|&Delete", "State", "Deferred until"}));

        // The whole deferral, date and time, fits its column.
        const QString state = table->model()->index(0, QueueModel::State).data().toString();
        // Measured with the table's own font against the full text, including the date, not only
        // the first two words.
        QVERIFY2(table->columnWidth(QueueModel::State) > table->fontMetrics().horizontalAdvance(state),
                 qPrintable(state));
    }
};

QTEST_MAIN(QueueWindowTest)
#include "tst_queue_window.moc"
