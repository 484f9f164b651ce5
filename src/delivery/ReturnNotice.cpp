// Returned-mail notices.
#include "delivery/ReturnNotice.h"
#include "core/ActivityLog.h"
#include "core/Clock.h"
#include "core/Cp1252.h"
#include "core/DurableFile.h"
#include "delivery/HeaderRewriter.h"
#include "delivery/MimeText.h"
#include "delivery/OutgoingMessage.h"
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

QByteArray MessageCopy(const QByteArray &spoolBytes)
{
    LineReader lines(spoolBytes);
    QByteArrayView line;
    int skip = 2;  // magic and count, then the recipients and the marker
    if (lines.next(line) && lines.next(line))
        skip = std::max(0, line.toByteArray().toInt()) + 1;
    for (int i = 0; i < skip && lines.next(line);)
        ++i;

    // The message lines; a received file ends with "." and an empty line.
    QList<QByteArrayView> message;
    while (lines.next(line))
        message.append(line);
    if (message.size() >= 2 && message[message.size() - 2] == QByteArrayView("."))
        message.resize(message.size() - 2);

    QByteArray copy;
    bool inHeader = true, droppingReceived = false;
    for (const QByteArrayView &l : message) {
        if (inHeader && l.isEmpty())
            inHeader = false;
        if (inHeader) {
            // Only a blank continues a Received header here, not a tab.
            if (l.startsWith("Received:") || (droppingReceived && l.startsWith(' '))) {
                droppingReceived = true;
                continue;
            }
            droppingReceived = false;
        }
        copy += l.toByteArray() + kCrLf;
    }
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

QByteArray NoticeSpoolFile(const QByteArray &sender, const QString &failureText, const QByteArray &copy,
                           const QDateTime &date)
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
    out += Base64Lines(copy);
    out += kCrLf + "--" + boundary + "--" + kCrLf;
    out += "." + kCrLf;
    return out;
}

bool ReturnToSender(int n, const QByteArray &sender, const QString &failureText)
{
    QFile spool(SpoolFilePath(n));
    if (!OpenQueueFile(spool)) {
        AddLogLine(QStringLiteral("[%1] ").arg(n) + Format(texts::Log014, {spool.errorString()}));
        return false;
    }
    const QByteArray copy = MessageCopy(spool.readAll());
    spool.close();

    const QString msgPath = QueueDir() + QString::number(n) + QStringLiteral(".msg");
    QFile::remove(msgPath);
    QFile msg(msgPath);
    if (!msg.open(QIODevice::WriteOnly) || msg.write(copy) != copy.size()) {
        AddLogLine(QStringLiteral("[%1] ").arg(n) + Format(texts::Log014, {msg.errorString()}));
        msg.close();
        QFile::remove(msgPath);
        return false;
    }
    msg.close();

    const int m = NextSpoolNumber();
    QString error;
    if (!DurableFile::writeWhole(SpoolFilePath(m), NoticeSpoolFile(sender, failureText, copy, Now()), &error,
                                   DurableFile::kPrivatePermissions)) {
        // The notice never existed: its number is finished, the message stays.
        AddLogLine(QStringLiteral("[%1] ").arg(m) + Format(texts::Log014, {error}));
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
