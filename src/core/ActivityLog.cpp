// The activity log. One mutex serializes the calls of every thread: the view
// line is handed to the desktop (which keeps the order) and the file line is
// appended under the same lock, so neither interleaves nor reorders.
#include "core/ActivityLog.h"
#include "core/Cp1252.h"
#include "core/Desktop.h"
#include "core/Options.h"
#include "core/RewriteFile.h"
#include "core/SafeFile.h"
#include "core/TextHelpers.h"
#include <QFile>
#include <QMutex>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qp {
namespace {

QMutex g_logLock;

// The log file stays open between lines (under g_logLock): one write per line,
// in the file when the call returns. It is opened again when the program
// directory changes, and when the file was removed or replaced meanwhile (a
// user deleting it, the trim at the end), so lines never go to a lost file.
struct OpenLog {
    QString path;
    int fd = -1;

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool current(const QString &wanted) const
    {
        if (fd < 0 || path != wanted)
            return false;
        struct stat info{};
        // A file removed or renamed over has no link left.
        return ::fstat(fd, &info) == 0 && info.st_nlink > 0;
    }

    bool open(const QString &wanted)
    {
        if (current(wanted))
            return true;
        close();
        path = wanted;
        // A link is followed only when the user made it; a new log is the
        // owner's alone (it holds mail addresses).
        const QString target = OwnLinkTarget(path);
        if (target.isEmpty())
            return false;
        fd = OpenRegularFile(target, O_WRONLY | O_APPEND);
        if (fd < 0 && errno == ENOENT)
            fd = CreateNewFile(target, O_WRONLY | O_APPEND);
        if (fd < 0 && errno == EEXIST)  // made meanwhile by another hand: taken as it is
            fd = OpenRegularFile(target, O_WRONLY | O_APPEND);
        return fd >= 0;
    }
};

OpenLog g_log;

// The file line of a text: stamped, in the file's code page, each line of it
// ended by CR LF (a text holding line breaks becomes several lines); an empty
// text is an empty line.
QByteArray FileLine(const QString &text)
{
    QByteArray line;
    if (!text.isEmpty())
        line = toCp1252(u'[' + CurrentDateText() + QStringLiteral(", ") + CurrentTimeText() + QStringLiteral("] ") + text);
    line.replace("\r\n", "\n");
    line.replace('\r', '\n');
    line.replace("\n", "\r\n");
    line += "\r\n";
    return line;
}

void appendLocked(const QByteArray &line)
{
    if (!g_log.open(LogFilePath()))
        return;  // the view keeps the line; the caller's work goes on
    if (!WriteAll(g_log.fd, line))
        g_log.close();  // tried afresh with the next line
}

} // namespace

QString LogFilePath() { return ProgramDir() + QStringLiteral("quickPost.log"); }

// The lines are made before the lock is taken, so that other threads wait
// only for the hand-over to the view and the write.
void AddLogLine(const QString &text)
{
    const QString viewLine = CurrentTimeText() + u' ' + text;
    const bool toFile = CurrentOptions()->UseLog;
    const QByteArray fileLine = toFile ? FileLine(text) : QByteArray();
    QMutexLocker locker(&g_logLock);
    TheDesktop().appendLogLine(viewLine);
    if (toFile)
        appendLocked(fileLine);
}

void AppendLogFile(const QString &text)
{
    if (!CurrentOptions()->UseLog)
        return;
    const QByteArray fileLine = FileLine(text);
    QMutexLocker locker(&g_logLock);
    appendLocked(fileLine);
}

void TrimLogFile()
{
    QMutexLocker locker(&g_logLock);
    g_log.close();
    const QString target = OwnLinkTarget(LogFilePath());
    QFile file(target);
    if (target.isEmpty() || !OpenRegularFile(file, QIODevice::ReadOnly))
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
    RewriteFile(target, out);  // on failure the file stays as it was
}

} // namespace qp
