// The program directory and the language directory, chosen once at the first use.
#include "core/ProgramLocation.h"
#include "core/Options.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <cstdio>
#include <unistd.h>

#ifndef QP_INSTALLED_DATA
// Joined to the binary's directory in CurrentSurroundings, where cleanPath folds the "..", so a
// binary in /usr/bin looks in /usr/share/quickPost.
#define QP_INSTALLED_DATA "../share/quickPost"
#endif

namespace qp {
namespace {

QMutex g_lock;
// Filled once by location(); SetProgramDir and UseProgramDir overwrite it with a non-empty
// directory, after which location() keeps theirs.
ProgramLocation g_location;  // empty programDir: not chosen yet
// Set only by UseProgramDir; stays empty otherwise.
QString g_commandLineDir;

QString withSlash(const QString &dir) { return dir.endsWith(u'/') ? dir : dir + u'/'; }

bool isDirectory(const QString &path) { return QFileInfo(path).isDir(); }

// Creates the user's program directory at the first start, private to the user.
void makePrivateDirectory(const QString &dir)
{
    if (isDirectory(dir))
        return;
    if (!QDir().mkpath(dir)) {
        std::fprintf(stderr, "quickPost: cannot create the program directory %s\n", qPrintable(dir));
        return;
    }
    // Owner-only access (0700); a failure here is not reported and the directory stays as mkpath
    // made it.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Callers must hold g_lock; every public function below takes it first. QMutex is not recursive,
// so nothing called from here may lock it again.
const ProgramLocation &location()
{
    if (g_location.programDir.isEmpty()) {
        g_location = LocateProgram(CurrentSurroundings());
        if (g_location.installed)
            makePrivateDirectory(g_location.programDir);
    }
    return g_location;
}

} // namespace

ProgramLocation LocateProgram(const ProgramSurroundings &s)
{
    const QString exeDir = withSlash(s.executableDir);
    // Example: a binary in an unwritable /usr/bin is installed; a writable directory with lang/
    // beside it is portable even when installed data exists; a writable directory without lang/
    // but with installed data is installed.
    const bool installed = !s.executableDirWritable || (!s.languageDirBeside && s.installedDataPresent);
    if (!installed)
        return {exeDir, exeDir + QStringLiteral("lang/"), false};
    const QString languageDir = s.installedDataPresent ? withSlash(s.installedDataDir) + QStringLiteral("lang/")
                                                       : exeDir + QStringLiteral("lang/");
    return {withSlash(s.dataHome) + QStringLiteral("quickPost/"), languageDir, true};
}

ProgramSurroundings CurrentSurroundings()
{
    ProgramSurroundings s;
    // If /proc/self/exe cannot be resolved, the current directory stands in for the binary's
    // directory.
    s.executableDir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    s.executableDir = s.executableDir.isEmpty() ? QDir::currentPath() : QFileInfo(s.executableDir).absolutePath();
    s.executableDirWritable = ::access(QFile::encodeName(s.executableDir).constData(), W_OK) == 0;
    s.languageDirBeside = isDirectory(s.executableDir + QStringLiteral("/lang"));
    s.installedDataDir = QDir::cleanPath(s.executableDir + u'/' + QLatin1String(QP_INSTALLED_DATA));
    s.installedDataPresent = isDirectory(s.installedDataDir + QStringLiteral("/lang"));
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // XDG base directories must be absolute: a relative value is ignored.
    if (dataHome.isEmpty() || QDir::isRelativePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    s.dataHome = dataHome;
    return s;
}

QString ProgramDir()
{
    QMutexLocker locker(&g_lock);
    return location().programDir;
}

QString LanguageFilesDir()
{
    QMutexLocker locker(&g_lock);
    return location().languageDir;
}

void SetProgramDir(const QString &dir)
{
    QMutexLocker locker(&g_lock);
    const QString programDir = withSlash(dir);
    // Never marked installed, so location() creates no directory and the language files are read
    // beside it.
    g_location = {programDir, programDir + QStringLiteral("lang/"), false};
}

void UseProgramDir(const QString &dir)
{
    QMutexLocker locker(&g_lock);
    const QString programDir = withSlash(QDir(dir).absolutePath());
    const QString own = programDir + QStringLiteral("lang/");
    // Safe under the lock: LocateProgram and CurrentSurroundings do not touch g_lock.
    const QString shipped = LocateProgram(CurrentSurroundings()).languageDir;
    g_location = {programDir, isDirectory(own) ? own : shipped, false};
    g_commandLineDir = programDir;
}

QString CommandLineProgramDir()
{
    QMutexLocker locker(&g_lock);
    return g_commandLineDir;
}

} // namespace qp
