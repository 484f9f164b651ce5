// The queue window's refresh over a large queue: the first read of every file, a
// refresh with nothing changed (what the window's timer does every 2 s), and the
// peak memory. Usage: bench_queue_model [files] [message bytes]. Prints one figure a line.
#include "app/QueueModel.h"
#include "core/Options.h"
#include "queue/QueueActivity.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <limits>

using namespace qp;

static long peakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int bytes = argc > 2 ? std::atoi(argv[2]) : 20000;
    QTemporaryDir dir;
    SetProgramDir(dir.path());
    EnsureQueueDir();
    const QByteArray message = SpoolHeaderBlock({"bob@example.org"}, SpoolMarkerOriginal)
        + "From: Ana <ana@example.com>\r\nSubject: bench\r\n\r\n" + QByteArray(bytes, 'x') + "\r\n.\r\n";
    for (int n = 1; n <= files; ++n) {
        QFile file(SpoolFilePath(n));
        if (!file.open(QIODevice::WriteOnly) || file.write(message) != message.size())
            return 1;
        if (n % 2)
            NoteDispatched(n);
    }
    const long before = peakKiB();
    QueueModel model;
    QElapsedTimer timer;
    timer.start();
    model.refresh();
    const qint64 first = timer.nsecsElapsed();
    // The best of five: the machine's other work only ever adds to a run.
    qint64 again = std::numeric_limits<qint64>::max();
    for (int i = 0; i < 5; ++i) {
        timer.restart();
        model.refresh();
        again = std::min(again, timer.nsecsElapsed());
    }
    std::printf("queue_model_files %d\n", model.rowCount());
    std::printf("queue_model_message_bytes %lld\n", static_cast<long long>(message.size()));
    std::printf("queue_model_first_refresh_ms %.1f\n", first / 1e6);
    std::printf("queue_model_unchanged_refresh_ms %.1f\n", again / 1e6);
    std::printf("queue_model_peak_rss_growth_kib %ld\n", peakKiB() - before);
    return 0;
}
