// Returned-mail notices.
#include "delivery/ReturnNotice.h"
#include "core/ActivityLog.h"
#include "core/Clock.h"
#include "core/Cp1252.h"
#include "core/DurableFile.h"
#include "core/SafeFile.h"
#include "delivery/HeaderRewriter.h"
#include "delivery/MimeText.h"
#include "delivery/OutgoingMessage.h"
#include "delivery/SpoolMessage.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include <QFile>

namespace qp {
namespace {

const QByteArray kCrLf = "\r\n";

void AppendHeader(QByteArray &out, const char *name, const QString &value)
{
    const QByteArray line = HeaderLine(name, value);
    if (line.isEmpty())
        return;
    for (const QByteArray &part : FoldHeaderLine(line))
        out += part + kCrLf;
}

} // namespace

bool CopyMessage(LineReader &lines, const ChunkSink &sink, bool headersOnly)
{
    QByteArrayView line;
    int skip = 2;  // magic and count, then the recipients and the marker
    if (lines.next(line) && lines.next(line))
        skip = std::max(0, line.toByteArray().toInt()) + 1;
    for (int i = 0; i < skip && lines.next(line);)
        ++i;

    QByteArray chunk;
    bool inHeader = true, droppingReceived = false;
    auto copyLine = [&](QByteArrayView l) {
        if (inHeader && l.isEmpty())
            inHeader = false;
        if (inHeader) {
            // Only a blank continues a Received header here, not a tab.
            if (l.startsWith("Received:") || (droppingReceived && l.startsWith(' '))) {
                droppingReceived = true;
                return true;
            }
            droppingReceived = false;
        }
        chunk += l;
        chunk += kCrLf;
        if (chunk.size() < LineReader::kBlock)
            return true;
        const bool ok = sink(chunk);
        chunk.clear();
        return ok;
    };

    // The message part ends at its end mark, the first single "." line (leading
    // dots are doubled); the empty line and the envelope after it are not mail.
    while (lines.next(line)) {
        if (line == QByteArrayView("."))
            break;
        if (headersOnly && inHeader && line.isEmpty())
            break;
        if (!copyLine(line))
            return false;
    }
    if (lines.failed())
        return false;
    return chunk.isEmpty() || sink(chunk);
}

QByteArray MessageCopy(const QByteArray &spoolBytes, bool headersOnly)
{
    QByteArray copy;
    LineReader lines(spoolBytes);
    CopyMessage(
        lines,
        [&copy](const QByteArray &chunk) {
            copy += chunk;
            return true;
        },
        headersOnly);
    return copy;
}

QByteArray NoticeText(const QString &failureText)
{
    const QByteArray text = toCp1252(Text(texts::MailErr002)) + "\n\r\n\r" + toCp1252(failureText)
        + "\n\r\n\r\n\r" + "------------------------" + "\r" + "quickPost v" + kVersionText;
    // Every line that begins with "." gets its dot doubled, not only the first:
    // a failure text holding a line "." would otherwise end the spool file's
    // message part early.
    return StuffLeadingDots(text) + kCrLf;
}

QByteArray NoticeHead(const QByteArray &sender, const QString &failureText, const QDateTime &date)
{
    const QString s = fromCp1252(sender);
    const QByteArray boundary(kNoticeBoundary);
    QByteArray out;
    out += SpoolHeaderBlock({sender}, SpoolMarkerError);

    out += XServerLine() + kCrLf;
    AppendHeader(out, "From", s);
    AppendHeader(out, "Subject", Text(texts::MailErr001));
    AppendHeader(out, "To", s);
    AppendHeader(out, "Content-Type", QStringLiteral("multipart/mixed; boundary=\"%1\"").arg(QLatin1String(kNoticeBoundary)));
    AppendHeader(out, "MIME-Version", QStringLiteral("1.0"));
    AppendHeader(out, "Sender", s);
    AppendHeader(out, "Date", QString::fromLatin1(MailDate(date)));
    out += kCrLf;

    out += "This is a multi-part message in MIME format" + kCrLf + kCrLf;
    out += "--" + boundary + kCrLf;
    out += "Content-Type: text/plain" + kCrLf;
    out += "Content-Transfer-Encoding: 7bit" + kCrLf + kCrLf;
    out += NoticeText(failureText);

    out += kCrLf + "--" + boundary + kCrLf;
    out += "Content-Type: application/octet-stream;" + kCrLf;
    out += "        name=\"message.msg\"" + kCrLf;
    out += "Content-Transfer-Encoding: base64" + kCrLf;
    out += "Content-Disposition: attachment;" + kCrLf;
    out += "        filename=\"message.msg\"" + kCrLf + kCrLf;
    return out;
}

QByteArray NoticeTail() { return kCrLf + "--" + kNoticeBoundary + "--" + kCrLf + "." + kCrLf; }

QByteArray NoticeSpoolFile(const QByteArray &sender, const QString &failureText, const QByteArray &copy,
                           const QDateTime &date)
{
    return NoticeHead(sender, failureText, date) + Base64Lines(copy) + NoticeTail();
}

bool ReturnToSender(int n, const QByteArray &sender, const QString &failureText, bool headersOnly)
{
    const auto logFor = [](int number, const QString &error) {
        AddLogLine(QStringLiteral("[%1] ").arg(number) + Format(texts::Log014, {error}));
    };
    QFile spool(SpoolFilePath(n));
    QString openError;
    if (!OpenSpoolFile(spool, &openError)) {
        logFor(n, openError);
        return false;
    }
    const QString msgPath = QueueDir() + QString::number(n) + QStringLiteral(".msg");
    // A stale copy goes; the new one is created afresh, never through a name
    // planted in between (a link or another file makes the notice wait).
    QFile::remove(msgPath);
    QFile msg(msgPath);
    if (QString msgError; !OpenRegularFile(msg, QIODevice::WriteOnly | QIODevice::NewOnly, &msgError)) {
        logFor(n, msgError);
        return false;
    }

    // One pass over the spool file: each block of the copy goes to the .msg
    // file and, Base64-encoded, straight into the notice.
    const int m = NextSpoolNumber();
    DurableFile notice(SpoolFilePath(m), DurableFile::kPrivatePermissions);
    QString noticeError, copyError;
    bool ok = notice.open(&noticeError) && notice.write(NoticeHead(sender, failureText, Now()), &noticeError);
    Base64Writer base64([&](const QByteArray &lines) { return notice.write(lines, &noticeError); });
    LineReader lines(&spool, spool.size());
    ok = ok && CopyMessage(
                   lines,
                   [&](const QByteArray &chunk) {
                       if (msg.write(chunk) != chunk.size()) {
                           copyError = msg.errorString();
                           return false;
                       }
                       return base64.add(chunk);
                   },
                   headersOnly);
    if (lines.failed())
        copyError = lines.errorText();
    ok = ok && base64.finish() && notice.write(NoticeTail(), &noticeError) && msg.flush();
    if (ok)
        ok = notice.commit(&noticeError);
    msg.close();
    spool.close();
    if (!ok) {
        // The notice never existed: its number is finished, the message stays.
        if (!copyError.isEmpty())
            logFor(n, copyError);
        else
            logFor(m, noticeError.isEmpty() ? msg.errorString() : noticeError);
        notice.discard();
        QFile::remove(msgPath);
        SpoolFileDone();
        return false;
    }
    QFile::remove(SpoolFilePath(n));
    QFile::remove(msgPath);
    SyncDirectory(QueueDir());
    AddLogLine(QStringLiteral("[%1] ").arg(m) + Text(texts::Log008));
    DispatchSpoolFile(m);
    return true;
}

} // namespace qp
