// Opens the queue window alone over a small queue in every state, for looking at it
// (screenshots under Xvfb). Usage: queue_window_demo [language [language after 2 s]];
// the second language is switched to while the window is open. Not part of the product.
#include "core/Options.h"
#include "queue/Dispatcher.h"
#include "queue/QueueActivity.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include "ui/QtTranslations.h"
#include "ui/QueueWindow.h"
#include <QApplication>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace qp;

// Spool file n holds the header block for the recipients and the marker, then From and Subject,
// then a body of size 'x' bytes and the closing dot line; if the file cannot be opened, nothing is
// written.
static void write(int n, const QByteArrayList &to, const char *marker, const QByteArray &from, int size)
{
    QFile file(SpoolFilePath(n));
    if (file.open(QIODevice::WriteOnly))
        file.write(SpoolHeaderBlock(to, marker) + "From: <" + from + ">\r\nSubject: demo\r\n\r\n"
                   + QByteArray(size, 'x') + "\r\n.\r\n");
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The temporary directory becomes the program directory, so options and queue files live there
    // and are removed at exit.
    QTemporaryDir dir;
    SetProgramDir(dir.path());
    // The language files are copied into the temporary directory's lang folder because the program
    // directory now points there. QP_SOURCE_DIR in the environment overrides the built-in path.
    const QString source = qEnvironmentVariable("QP_SOURCE_DIR", QStringLiteral(QP_SOURCE_DIR)) + QStringLiteral("/lang");
    QDir().mkpath(dir.filePath(QStringLiteral("lang")));
    for (const QString &file : QDir(source).entryList({QStringLiteral("*.ini")}))
        QFile::copy(source + u'/' + file, dir.filePath(QStringLiteral("lang/")) + file);
    const QString language = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    UpdateOptions([&](TOpciones &o) { o.Language = language; });
    LoadQtTranslations(language);
    EnsureQueueDir();
    SetSenderStarter([](int) {});
    for (int i = 0; i < 9; ++i)
        NextSpoolNumber();

    write(3, {"maria@example.org"}, SpoolMarkerOriginal, "ana@example.com", 1200);
    write(4, {"jo@example.net", "pat@example.net", "lee@example.net"}, SpoolMarkerOriginal, "ana@example.com", 250000);
    write(5, {"ana@example.com"}, SpoolMarkerError, "", 4000);
    write(7, {"team@example.de"}, SpoolMarkerOriginal, "ana@example.com", 90000);
    // 3 is dispatched only, 4 is being delivered, and 5 and 7 each failed and finished, one with a
    // permanent reply and one with a timeout.
    NoteDispatched(3);
    NoteDispatched(4);
    NoteDeliveryStarted(4);
    NoteDispatched(5);
    NoteDeliveryFailure(5, QStringLiteral("550 5.1.1 <ana@example.com>: Recipient address rejected: User unknown"));
    NoteDeliveryFinished(5);
    NoteDispatched(7);
    NoteDeliveryFailure(7, QStringLiteral("Socket Error # 10060\r\nConnection timed out."));
    NoteDeliveryFinished(7);
    const QDateTime next = QDateTime::currentDateTime().addSecs(1500);
    // Only file 7 gets a next attempt, 1500 s (25 minutes) from now.
    ShowQueueWindow([next](int n) { return n == 7 ? std::optional(next) : std::nullopt; });
    if (argc > 2) {
        const QString later = QString::fromLocal8Bit(argv[2]);
        // After 2000 ms the language is switched in the options and in the Qt translations while
        // the window stays open.
        QTimer::singleShot(2000, [later] {
            UpdateOptions([&](TOpciones &o) { o.Language = later; });
            LoadQtTranslations(later);
        });
    }
    return app.exec();
}
