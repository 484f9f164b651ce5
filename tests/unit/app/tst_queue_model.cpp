// The queue window's table against a queue of files in every state (a deferred
// file taken over at start included), and its two actions.
#include "app/QueueModel.h"
#include "core/Clock.h"
#include "core/Options.h"
#include "dns/ExchangerCache.h"
#include "queue/Dispatcher.h"
#include "queue/QueueActivity.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include "RecordingDesktop.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;
using State = QueueEntry::State;

namespace {

// Builds a spool file: the header block for the recipients and marker, a message with From and
// Subject, bodyBytes 'x' characters, and the closing dot line. An empty from gives "From: Ana <>".
QByteArray spoolFile(const QByteArrayList &recipients, const char *marker, const QByteArray &from,
                     qsizetype bodyBytes = 10)
{
    return SpoolHeaderBlock(recipients, marker) + "From: Ana <" + from + ">\r\nSubject: hola\r\n\r\n"
        + QByteArray(bodyBytes, 'x') + "\r\n.\r\n";
}

// On a failed open QVERIFY records the failure and returns from this helper only.
void write(int n, const QByteArray &content)
{
    QFile file(SpoolFilePath(n));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class QueueModelTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Finds a row by its spool number, or -1, so checks do not depend on where a file sits after a
    // refresh or retry.
    static int rowOf(const QueueModel &model, int number)
    {
        for (int row = 0; row < model.rowCount(); ++row)
            if (model.entry(row).number == number)
                return row;
        return -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        SetProgramDir(m_dir.path());
        QVERIFY(QDir().mkpath(QueueDir()));
        // The clock runs 3 * 3600 + 120 = 10920 s ahead, so a file written just now shows the age
        // "3 h 2 min".
        SetClock([] { return QDateTime::currentDateTime().addSecs(3 * 3600 + 120); });
    }

    void everyStateAndTheActions()
    {
        ClearQueueActivity();
        QList<int> dispatched;
        // Dispatches are collected instead of starting senders, so nothing is delivered.
        SetSenderStarter([&](int n) { dispatched << n; });
        // Taking numbers 1 to 7 here makes the next number 8, the one the retry gets below.
        for (int i = 0; i < 7; ++i)
            NextSpoolNumber();  // numbers 1 to 7 belong to this run

        write(1, spoolFile({"bob@example.org"}, SpoolMarkerOriginal, "ana@example.com"));
        // The client's envelope, when the file keeps it, is the sender shown.
        const QByteArray envelope = "\r\nEnvelope-From: <alias@example.com>\r\n";
        // The envelope goes after the dot line, and the Sender column shows it in place of the
        // From header for files 2 and 6.
        write(2, spoolFile({"c@example.net", "d@example.net"}, SpoolMarkerOriginal, "ana@example.com") + envelope);
        write(3, spoolFile({"ana@example.com"}, SpoolMarkerError, ""));
        write(4, spoolFile({"e@example.org"}, SpoolMarkerOriginal, "ana@example.com"));
        // Not a spool file: its row stays Waiting, has no recipients, shows a format error and is
        // not readable.
        write(5, "not a spool file\r\n");
        write(6, spoolFile({"big@example.org"}, SpoolMarkerOriginal, "ana@example.com", 300 * 1024) + envelope);
        write(7, spoolFile({"later@example.org"}, SpoolMarkerOriginal, "ana@example.com"));  // deferred, taken over at start
        // None of these names becomes a row, so the count stays at seven.
        for (const char *name : {"abc.dat", "007.dat", "8.dat.ren", "9.msg", "0.dat"})
            QFile(QueueDir() + QLatin1String(name)).open(QIODevice::WriteOnly);

        // File 1 is only dispatched, 2 is started, 3 fails and finishes, and 4 finishes cleanly.
        // With 4's retry time below, these give Waiting, Delivering, Stuck and Deferred.
        NoteDispatched(1);
        NoteDispatched(2);
        NoteDeliveryStarted(2);
        NoteDispatched(3);
        NoteDeliveryStarted(3);
        NoteDeliveryFailure(3, QStringLiteral("Socket Error # 10061\r\nConnection refused."));
        NoteDeliveryFinished(3);
        NoteDispatched(4);
        NoteDeliveryStarted(4);
        NoteDeliveryFinished(4);
        const QDateTime next = QDateTime::currentDateTime().addSecs(600);
        // The callback gives the next retry time; file 7 has no activity notes and is Deferred
        // only through this time.
        QueueModel model([&](int n) { return n == 4 || n == 7 ? std::optional(next) : std::nullopt; });
        model.refresh();

        QCOMPARE(model.rowCount(), 7);
        QCOMPARE(model.columnCount(), int(QueueModel::ColumnCount));
        struct Expected { int number; State state; const char *recipients; const char *failure; };
        // The failure's line break is shown as a space.
        const Expected expected[] = {
            {1, State::Waiting, "bob@example.org", ""},
            {2, State::Delivering, "c@example.net, d@example.net", ""},
            {3, State::Stuck, "ana@example.com", "Socket Error # 10061 Connection refused."},
            {4, State::Deferred, "e@example.org", ""},
            {5, State::Waiting, "", "Formato de fichero incorrecto"},
            {6, State::Waiting, "big@example.org", ""},
            {7, State::Deferred, "later@example.org", ""},
        };
        for (int row = 0; row < 7; ++row) {
            const Expected &e = expected[row];
            QCOMPARE(model.entry(row).number, e.number);
            QCOMPARE(model.entry(row).state, e.state);
            QCOMPARE(model.index(row, QueueModel::Recipients).data().toString(), QString::fromLatin1(e.recipients));
            QCOMPARE(model.index(row, QueueModel::LastFailure).data().toString(), QString::fromLatin1(e.failure));
        }
        QCOMPARE(model.index(0, QueueModel::Sender).data().toString(), QStringLiteral("ana@example.com"));
        QCOMPARE(model.index(1, QueueModel::Sender).data().toString(), QStringLiteral("alias@example.com"));
        // Row 5 holds file 6, the large one with an envelope.
        QCOMPARE(model.index(5, QueueModel::Sender).data().toString(), QStringLiteral("alias@example.com"));
        // Row 4 holds file 5, the non-spool file.
        QVERIFY(!model.entry(4).readable);
        QCOMPARE(model.index(1, QueueModel::State).data().toString(), QStringLiteral("Entregándose"));
        QCOMPARE(model.index(2, QueueModel::State).data().toString(), QStringLiteral("Atascado"));
        QVERIFY(model.index(3, QueueModel::State).data().toString().startsWith(QStringLiteral("Aplazado hasta ")));
        QCOMPARE(model.index(0, QueueModel::Age).data().toString(), QStringLiteral("3 h 2 min"));
        QCOMPARE(model.headerData(QueueModel::LastFailure, Qt::Horizontal).toString(), QStringLiteral("Último fallo"));

        // A file that a delivery holds or is about to take is never touched.
        QCOMPARE(RemoveIdleSpoolFile(2), QueueAction::Busy);
        // A file that is only dispatched counts as Busy as well.
        QCOMPARE(RemoveIdleSpoolFile(1), QueueAction::Busy);
        QCOMPARE(RetryIdleSpoolFile(2), QueueAction::Busy);
        QVERIFY(QFile::exists(SpoolFilePath(1)) && QFile::exists(SpoolFilePath(2)));

        // Delete a stuck file; retry a deferred one under a new number, dispatched
        // again, its domain to be looked up afresh.
        QCOMPARE(RemoveIdleSpoolFile(3), QueueAction::Done);
        QVERIFY(!QFile::exists(SpoolFilePath(3)));
        int fresh = 0;
        test::RecordingDesktop desktop;
        WriteExchangerCache(QStringLiteral("example.org"), {QStringLiteral("mx.example.org")});
        WriteExchangerCache(QStringLiteral("example.net"), {QStringLiteral("mx.example.net")});
        QCOMPARE(RetryNow(model.entry(rowOf(model, 4)), &fresh), QueueAction::Done);
        QStringList cached;
        QVERIFY(!ReadExchangerCache(QStringLiteral("example.org"), cached));
        QVERIFY(ReadExchangerCache(QStringLiteral("example.net"), cached));
        // The file comes back as number 8, after the seven reserved above.
        QCOMPARE(fresh, 8);
        QCOMPARE(desktop.busyCount(), 1);
        QVERIFY(desktop.statusLines().last().contains(QStringLiteral("esperando")));
        QCOMPARE(dispatched, QList<int>{8});
        QVERIFY(!QFile::exists(SpoolFilePath(4)) && QFile::exists(SpoolFilePath(8)));
        // A number with no file gives Failed.
        QCOMPARE(RemoveIdleSpoolFile(42), QueueAction::Failed);

        // Rows follow the files, in place.
        NoteDeliveryFinished(2);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        model.refresh();
        // Rows for files 3 and 4 are removed; file 8 gets a new row.
        QCOMPARE(removed.count(), 2);
        QList<int> numbers;
        for (int row = 0; row < model.rowCount(); ++row)
            numbers << model.entry(row).number;
        QCOMPARE(numbers, (QList<int>{1, 2, 5, 6, 7, 8}));
        QCOMPARE(model.entry(rowOf(model, 2)).state, State::Stuck);
        QCOMPARE(model.entry(rowOf(model, 8)).state, State::Waiting);
        // The starter captures the local list, so it is reset before that list goes out of scope.
        SetSenderStarter({});
    }

    void ageTexts_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // Negative ages are shown as "0 s".
        QTest::newRow("future") << qint64(-5) << QStringLiteral("0 s");
        QTest::newRow("seconds") << qint64(59) << QStringLiteral("59 s");
        // Only the two largest units are shown: 3599 s is "59 min", 7260 s is "2 h 1 min", and
        // 90000 s (25 h) is "1 d 1 h".
        QTest::newRow("minutes") << qint64(3599) << QStringLiteral("59 min");
        QTest::newRow("hours") << qint64(7260) << QStringLiteral("2 h 1 min");
        QTest::newRow("days") << qint64(90000) << QStringLiteral("1 d 1 h");
    }
    void ageTexts()
    {
        QFETCH(qint64, seconds);
        // QTEST compares the result with the row's "text" column.
        QTEST(QueueModel::AgeText(seconds), "text");
    }
};

QTEST_GUILESS_MAIN(QueueModelTest)
#include "tst_queue_model.moc"
