// RecoverQueue: the start-up take-over of what an earlier run left in the
// queue directory (UI thread, start-up, before anything is dispatched). It
// knows every name the program makes there; anything else is left alone.
//
// A retry file travels with its spool file by a hard link made before the
// spool file moves and removed after it, so that a kill at any moment leaves
// the schedule under a name the next start pairs with the spool file; a name
// left over from such a kill has lost its partner and is removed.
#include "core/ActivityLog.h"
#include "core/Clock.h"
#include "core/Desktop.h"
#include "core/DurableFile.h"
#include "core/Options.h"
#include "core/TextHelpers.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/RetrySchedule.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace qp {
namespace {

constexpr int kUnknownNamesShown = 10;

enum class Kind {
    Spool,      // *.dat: a spool file left by an earlier run
    Aside,      // *.ren: moved aside by a take-over cut short (or foreign, taken over alike)
    Retry,      // n.next: the retry file of n.dat
    RetryAside, // n.next.ren, n.next.k.ren: the retry file of n.dat.ren, n.dat.k.ren
    Leftover,   // an interrupted durable write, or the copy of an interrupted notice
    Unknown,
};

struct Entry {
    QString name;
    Kind kind;
};

bool IsRegularFile(const QDir &dir, const QString &name)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(dir.filePath(name)).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool Exists(const QDir &dir, const QString &name)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(dir.filePath(name)).constData(), &info) == 0;
}

// The temporary files this program writes in the queue (a new message's, a
// spool file's, a retry file's: base, the marker, 16 hex digits).
bool IsOwnTemporaryName(const QString &name)
{
    static const QRegularExpression base(QStringLiteral("^(") + QLatin1String(kIncomingName) +
                                         QStringLiteral("|[0-9]+\\.dat|[0-9]+\\.next)$"));
    const qsizetype at = name.indexOf(QLatin1String(DurableFile::kTempMarker));
    return at > 0 && base.match(name.left(at)).hasMatch() && DurableFile::isTempNameOf(name, name.left(at));
}

Kind KindOf(const QDir &dir, const QString &name)
{
    static const QRegularExpression retry(QStringLiteral("^[0-9]+\\.next$"));
    static const QRegularExpression retryAside(QStringLiteral("^[0-9]+\\.next(\\.[0-9]+)?\\.ren$"));
    static const QRegularExpression noticeCopy(QStringLiteral("^[0-9]+\\.msg$"));
    Kind kind = Kind::Unknown;
    if (retryAside.match(name).hasMatch())
        kind = Kind::RetryAside;
    else if (name.endsWith(QLatin1String(".ren"), Qt::CaseInsensitive))
        kind = Kind::Aside;
    else if (name.endsWith(QLatin1String(".dat"), Qt::CaseInsensitive))
        kind = Kind::Spool;
    else if (retry.match(name).hasMatch())
        kind = Kind::Retry;
    else if (noticeCopy.match(name).hasMatch() || IsOwnTemporaryName(name))
        kind = Kind::Leftover;
    // Only regular files are the program's: a link, FIFO or directory under
    // one of its names is someone else's.
    return kind != Kind::Unknown && IsRegularFile(dir, name) ? kind : Kind::Unknown;
}

// "7.dat" -> "7.next"; empty for a spool name without a number.
QString RetryNameOf(const QString &spoolName)
{
    static const QRegularExpression spool(QStringLiteral("^([0-9]+)\\.dat$"));
    const QRegularExpressionMatch match = spool.match(spoolName);
    return match.hasMatch() ? match.captured(1) + QStringLiteral(".next") : QString();
}

// "7.dat.ren" -> "7.next.ren", "7.dat.2.ren" -> "7.next.2.ren"; empty for
// other names, which never carry a retry file.
QString RetryAsideNameOf(const QString &asideName)
{
    static const QRegularExpression aside(QStringLiteral("^([0-9]+)\\.dat((\\.[0-9]+)?\\.ren)$"));
    const QRegularExpressionMatch match = aside.match(asideName);
    return match.hasMatch() ? match.captured(1) + QStringLiteral(".next") + match.captured(2) : QString();
}

// Gives the retry file `from` the name `to` as well, replacing a stale
// regular file there. Where the file system has no hard links, the file is
// moved instead (a kill in the short window then costs the schedule, never
// mail). 0 or the errno; EEXIST: `to` is taken by something else.
int ShareRetryFile(const QDir &dir, const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(dir.filePath(from));
    const QByteArray target = QFile::encodeName(dir.filePath(to));
    if (::link(source.constData(), target.constData()) == 0)
        return 0;
    if (errno == EEXIST && IsRegularFile(dir, to) && ::unlink(target.constData()) == 0)
        return ::link(source.constData(), target.constData()) == 0 ? 0 : errno;
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)
        return RenameNoReplace(dir.filePath(from), dir.filePath(to));
    return errno;
}

// Moves spool file `from` to `to` (names in dir), never over a file; its
// retry file `retry` (empty: none) follows it to `retryTo`, linked before the
// move and unlinked after it. 0 or the errno of the move; EEXIST also when
// `retryTo` is taken.
int MoveWithRetryFile(const QDir &dir, const QString &from, const QString &to, const QString &retry,
                      const QString &retryTo, bool *withRetry = nullptr)
{
    const int sharing = retry.isEmpty() ? ENOENT : ShareRetryFile(dir, retry, retryTo);
    // A name taken by something not ours: the caller tries the next name. Any
    // other failure costs the schedule, never the move.
    if (sharing == EEXIST)
        return EEXIST;
    const bool shared = sharing == 0;
    const int failure = RenameNoReplace(dir.filePath(from), dir.filePath(to));
    if (shared && failure == 0) {
        ::unlink(QFile::encodeName(dir.filePath(retry)).constData());
    } else if (shared) {
        // The spool file stays: so does the retry file, under its old name only.
        if (Exists(dir, retry))
            ::unlink(QFile::encodeName(dir.filePath(retryTo)).constData());
        else
            RenameNoReplace(dir.filePath(retryTo), dir.filePath(retry));
    }
    if (withRetry)
        *withRetry = shared && failure == 0;
    return failure;
}

// The retry file a spool file has, when it is a regular file.
QString RetryFileOf(const QDir &dir, const QString &retryName)
{
    return !retryName.isEmpty() && IsRegularFile(dir, retryName) ? retryName : QString();
}

// Phase 1 for one spool file: a ".ren" name that does not exist yet
// (name.ren, else name.1.ren, name.2.ren, ...), its retry file following it.
// Empty when it cannot be moved.
QString MoveAside(const QDir &dir, const QString &name)
{
    const QString retry = RetryFileOf(dir, RetryNameOf(name));
    for (int k = 0; k < 100000; ++k) {
        const QString target =
            k == 0 ? name + QStringLiteral(".ren") : QStringLiteral("%1.%2.ren").arg(name).arg(k);
        if (Exists(dir, target))
            continue;
        const int failure = MoveWithRetryFile(dir, name, target, retry, RetryAsideNameOf(target));
        if (failure == 0)
            return target;
        if (failure != EEXIST)
            break;
    }
    return {};
}

// Phase 2 for one entry: a fresh n.dat, its retry file becoming n.next; 0
// when it cannot be moved (it then keeps its name for a later start).
int MoveToFreshNumber(const QDir &dir, const QString &aside, bool *withRetry)
{
    const QString retry = RetryFileOf(dir, RetryAsideNameOf(aside));
    for (;;) {
        const int n = NextSpoolNumber();
        const QString spoolName = QString::number(n) + QStringLiteral(".dat");
        const int failure =
            MoveWithRetryFile(dir, aside, spoolName, retry, RetryNameOf(spoolName), withRetry);
        if (failure == 0)
            return n;
        SpoolNumberUnused();
        if (failure != EEXIST)
            return 0;
    }
}

// Removes interrupted writes, stale notice copies and retry names whose spool
// file is gone; returns the entries that stay, in listing order.
QList<Entry> Tidy(const QDir &dir)
{
    const QStringList names =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    QList<Entry> entries;
    bool removed = false;
    for (const QString &name : names) {
        const Kind kind = KindOf(dir, name);
        bool stray = kind == Kind::Leftover;
        if (kind == Kind::Retry)
            stray = !Exists(dir, name.chopped(4) + QStringLiteral("dat"));
        else if (kind == Kind::RetryAside)
            stray = !Exists(dir, QString(name).replace(QLatin1String(".next"), QLatin1String(".dat")));
        if (stray)
            removed = QFile::remove(dir.filePath(name)) || removed;
        else
            entries.append({name, kind});
    }
    if (removed)
        SyncDirectory(dir.path());
    return entries;
}

void LogUnknownNames(const QList<Entry> &entries)
{
    QStringList unknown;
    for (const Entry &entry : entries)
        if (entry.kind == Kind::Unknown)
            unknown.append(EscapeForLog(entry.name));
    if (unknown.isEmpty())
        return;
    const qsizetype count = unknown.size();
    if (count > kUnknownNamesShown) {
        unknown.resize(kUnknownNamesShown);
        unknown.append(QStringLiteral("..."));
    }
    AddLogLine(Format(texts::Log152, {QString::number(count), unknown.join(QStringLiteral(", "))}));
}

// The rewrites of the settings file and the log that a kill cut short, beside
// them in the program directory. Nothing rewrites either before the gate opens.
void RemoveRewriteLeftovers()
{
    const QDir programDir(ProgramDir());
    for (const QString &path : {SettingsPath(), LogFilePath()}) {
        const QString base = QFileInfo(path).fileName();
        const QString pattern = base + QLatin1String(DurableFile::kTempMarker) + QLatin1Char('*');
        for (const QString &name : programDir.entryList({pattern}, QDir::Files | QDir::Hidden | QDir::System))
            if (DurableFile::isTempNameOf(name, base) && IsRegularFile(programDir, name))
                QFile::remove(programDir.filePath(name));
    }
}

// Opens the gate when the scope is left, whichever way.
struct OpenGateOnExit {
    ~OpenGateOnExit() { AllowSpooling(); }
};

} // namespace

void RecoverQueue()
{
    OpenGateOnExit gateKeeper;
    RemoveRewriteLeftovers();
    const QDir dir(QueueDir());
    if (!dir.exists())
        return;
    const QList<Entry> found = Tidy(dir);
    LogUnknownNames(found);

    // The ".ren" names first, then the ".dat" names.
    QStringList entries;
    for (const Kind kind : {Kind::Aside, Kind::Spool})
        for (const Entry &entry : found)
            if (entry.kind == kind)
                entries.append(entry.name);
    if (entries.isEmpty())
        return;
    AddLogLine(Format(texts::Log021, {QString::number(entries.size())}));

    // Phase 1: every leftover leaves the n.dat names before this run numbers
    // anything. A ".ren" twin that exists already (a crash in an earlier
    // take-over) makes the file move to another ".ren" name, never over it.
    QStringList moved;
    for (const QString &name : std::as_const(entries)) {
        if (name.endsWith(QLatin1String(".ren"), Qt::CaseInsensitive)) {
            moved.append(name);
            continue;
        }
        const QString target = MoveAside(dir, name);
        if (!target.isEmpty())
            moved.append(target);
        // A file that cannot be moved keeps its name (numbering passes over it)
        // for a later start.
    }
    SyncDirectory(dir.path());
    AllowSpooling();

    TheDesktop().markBusy();

    // Phase 2: new numbers, in list order; dispatched once the names are durable.
    QList<int> numbers;
    const qint64 now = Now().toSecsSinceEpoch();
    for (const QString &entry : std::as_const(moved)) {
        if (!Exists(dir, entry))
            continue;
        bool withRetry = false;
        const int n = MoveToFreshNumber(dir, entry, &withRetry);
        // A file that rests until a later attempt is counted deferred, not dispatched.
        if (n != 0 && !(withRetry && ResumeRetryFile(n, now)))
            numbers.append(n);
    }
    SyncDirectory(dir.path());
    for (const int n : std::as_const(numbers))
        DispatchSpoolFile(n);
}

} // namespace qp
