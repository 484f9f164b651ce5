// The activity log. One mutex serializes the calls of every thread: the view
// line is handed to the desktop (which keeps the order) and the file line is
// appended under the same lock, so neither interleaves nor reorders.
#include "core/ActivityLog.h"
#include "core/Cp1252.h"
#include "core/Desktop.h"
#include "core/Options.h"
#include "core/RewriteFile.h"
#include "core/TextHelpers.h"
#include <QFile>
#include <QMutex>

namespace qp {
namespace {

QMutex g_logLock;

void appendLocked(const QString &text)
{
    QFile file(LogFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;  // the view keeps the line; the caller's work goes on
    QByteArray line;
    if (!text.isEmpty())
        line = toCp1252(u'[' + CurrentDateText() + QStringLiteral(", ") + CurrentTimeText() + QStringLiteral("] ") + text);
    // A text holding line breaks becomes several lines, each ended by CR LF.
    line.replace("\r\n", "\n");
    line.replace('\r', '\n');
    line.replace("\n", "\r\n");
    file.write(line + "\r\n");
}

} // namespace

QString LogFilePath() { return ProgramDir() + QStringLiteral("quickPost.log"); }

void AddLogLine(const QString &text)
{
    QMutexLocker locker(&g_logLock);
    TheDesktop().appendLogLine(CurrentTimeText() + u' ' + text);
    if (CurrentOptions()->UseLog)
        appendLocked(text);
}

void AppendLogFile(const QString &text)
{
    QMutexLocker locker(&g_logLock);
    if (CurrentOptions()->UseLog)
        appendLocked(text);
}

void TrimLogFile()
{
    QMutexLocker locker(&g_logLock);
    QFile file(LogFilePath());
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r' && bytes[i] != '\n')
            continue;
        lines << bytes.mid(start, i - start);
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < bytes.size())
        lines << bytes.mid(start);
    const int keep = std::max(0, CurrentOptions()->MaxLinesLog);
    if (lines.size() > keep)
        lines = lines.mid(lines.size() - keep);
    QByteArray out;
    for (const QByteArray &line : lines)
        out += line + "\r\n";
    RewriteFile(LogFilePath(), out);  // on failure the file stays as it was
}

} // namespace qp
