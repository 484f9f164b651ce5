// DKIM signing cost: per message (key file read, body hash and signature of a
// 10 KB message) for RSA 2048 and Ed25519, and the body hash per MB. Prints one
// figure per line. Run by hand: build/tests/bench_dkim
#include "delivery/DkimKey.h"
#include "delivery/DkimSigner.h"
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

using namespace qp;

namespace {

OutgoingMessage Message(qsizetype bodyBytes)
{
    OutgoingMessage message;
    message.headerLines = {"Received: from localhost ([127.0.0.1]) by",
                           "\tlocalhost; Sun, 13 Dec 2026 10:00:00 +0000",
                           "From: Ana <ana@remite.test>",
                           "To: bea@destino.test",
                           "Subject: figures",
                           "Date: Sun, 13 Dec 2026 10:00:00 +0000",
                           "Message-ID: <1@remite.test>",
                           "MIME-Version: 1.0",
                           "Content-Type: text/plain; charset=utf-8"};
    const QByteArray line =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor\r\n";
    // Appends whole 80-byte lines (CR LF included) until the size reaches bodyBytes: 10 * 1024
    // takes exactly 128 lines, while 64 MB is not a multiple of 80 and ends up to one line past
    // it.
    while (message.bodySource.size() < bodyBytes)
        message.bodySource += line;
    // bodyEnd is set to the buffer's full size, so the body range runs through the last appended
    // line.
    message.bodyEnd = message.bodySource.size();
    return message;
}

} // namespace

int main()
{
    QTemporaryDir dir;
    QString error;
    const struct {
        const char *name;
        DkimKeyType type;
    } kinds[] = {{"rsa2048", DkimKeyType::Rsa}, {"ed25519", DkimKeyType::Ed25519}};
    const OutgoingMessage small = Message(10 * 1024);
    for (const auto &kind : kinds) {
        const QString path = dir.filePath(QString::fromLatin1(kind.name));
        // Each kind gets a fresh key file in the temporary directory; on failure the comma
        // expression prints the error and returns 1.
        if (!MakeDkimKey(path, kind.type, &error))
            return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
        constexpr int kRounds = 300;
        QElapsedTimer timer;
        timer.start();
        // Every round reads the key file again and rehashes the body before signing, so the figure
        // is the whole per-message cost, not the signature alone.
        for (int i = 0; i < kRounds; ++i) {
            const PrivateKey key = ReadDkimKey(path, &error);
            const QList<QByteArray> lines = DkimSignatureLines(small.headerLines, DkimBodyHash(small),
                                                               {"remite.test", "sel", 0}, key.get());
            // An empty signature list ends the run with status 1.
            if (lines.isEmpty())
                return 1;
        }
        // Nanoseconds become milliseconds per round, e.g. 900 ms over 300 rounds prints 3.000.
        std::printf("dkim_%s_10kb_message_ms %.3f\n", kind.name,
                    double(timer.nsecsElapsed()) / 1e6 / kRounds);
    }
    constexpr int kMegabytes = 64;
    const OutgoingMessage large = Message(qsizetype(kMegabytes) * 1024 * 1024);
    QElapsedTimer timer;
    timer.start();
    const QByteArray hash = DkimBodyHash(large);
    // Divides by the nominal 64 MB, though the body is up to one line longer.
    std::printf("dkim_body_hash_ms_per_mb %.3f\n", double(timer.nsecsElapsed()) / 1e6 / kMegabytes);
    // The exit status depends on the hash, so a failed hash returns 1.
    return hash.isEmpty() ? 1 : 0;
}
