// The options record, its snapshot, and the settings file Configuracion.
#include "core/Options.h"
#include "core/IniFile.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <algorithm>

namespace qp {
namespace {

QMutex g_optionsLock;
OptionsSnapshot g_options = std::make_shared<const TOpciones>();
QMutex g_dirLock;
QString g_programDir;

const QString kSection = QString::fromLatin1(kConfigSection);

} // namespace

OptionsSnapshot CurrentOptions()
{
    QMutexLocker locker(&g_optionsLock);
    return g_options;
}

void SetOptions(const TOpciones &options)
{
    auto fresh = std::make_shared<const TOpciones>(options);
    QMutexLocker locker(&g_optionsLock);
    g_options = std::move(fresh);
}

void UpdateOptions(const std::function<void(TOpciones &)> &change)
{
    QMutexLocker locker(&g_optionsLock);
    auto copy = std::make_shared<TOpciones>(*g_options);
    change(*copy);
    g_options = std::move(copy);
}

QString ProgramDir()
{
    QMutexLocker locker(&g_dirLock);
    if (g_programDir.isEmpty()) {
        QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                   : QDir::currentPath();
        if (!dir.endsWith(u'/'))
            dir += u'/';
        g_programDir = dir;
    }
    return g_programDir;
}

void SetProgramDir(const QString &dir)
{
    QMutexLocker locker(&g_dirLock);
    g_programDir = dir.endsWith(u'/') ? dir : dir + u'/';
}

QString SettingsPath() { return ProgramDir() + QStringLiteral("Configuracion"); }

QString JoinList(const QStringList &lines)
{
    QStringList kept;
    for (const QString &line : lines)
        if (!line.isEmpty())
            kept << line;
    return kept.join(u'|');
}

QStringList SplitList(const QString &text)
{
    return text.split(u'|', Qt::SkipEmptyParts);
}

void LoadOptions()
{
    const IniFile ini(SettingsPath());
    const TOpciones d;
    TOpciones o;
    auto b = [&](const char *key, bool def) { return ini.readBool(kSection, QLatin1String(key), def); };
    auto i = [&](const char *key, int def) { return ini.readInteger(kSection, QLatin1String(key), def); };
    auto s = [&](const char *key, const QString &def) { return ini.readString(kSection, QLatin1String(key), def); };
    auto l = [&](const char *key) { return SplitList(s(key, {})); };

    o.CloseWhenIdle = b("CloseWhenIdle", d.CloseWhenIdle);
    o.SecondsForIdle = i("SecondsForIdle", d.SecondsForIdle);
    o.CancelClose = b("CancelClose", d.CancelClose);
    o.CancelCloseText = s("CancelCloseText", d.CancelCloseText);
    o.UseLog = b("UseLog", d.UseLog);
    o.MaxLinesLog = i("MaxLinesLog", d.MaxLinesLog);
    o.StartWithWindows = b("StartWithWindows", d.StartWithWindows);
    o.Port = i("Port", d.Port);
    o.Timeout = i("Timeout", d.Timeout);
    o.DNSTimeout = i("DNSTimeout", d.DNSTimeout);
    o.MaxThreads = i("MaxThreads", d.MaxThreads);
    o.MaxRetrys = i("MaxRetrys", d.MaxRetrys);
    o.DNSDetection = b("DNSDetection", d.DNSDetection);
    o.DNSServers = l("DNSServers");
    o.StartInTray = b("StartInTray", d.StartInTray);
    o.MinimizeToTray = b("MinimizeToTray", d.MinimizeToTray);
    o.CloseToTray = b("CloseToTray", d.CloseToTray);
    o.Width = i("Width", d.Width);
    o.Height = i("Height", d.Height);
    const auto left = ini.value(kSection, QStringLiteral("Left"));
    const auto top = ini.value(kSection, QStringLiteral("Top"));
    o.HasLeft = left && ParseIniInteger(*left);
    o.HasTop = top && ParseIniInteger(*top);
    o.Left = o.HasLeft ? *ParseIniInteger(*left) : 0;
    o.Top = o.HasTop ? *ParseIniInteger(*top) : 0;
    o.FontName = s("FontName", d.FontName);
    o.FontSize = i("FontSize", d.FontSize);
    o.FontColor = i("FontColor", d.FontColor);
    o.FontStyles = i("FontStyles", d.FontStyles);
    o.AllowOthers = b("AllowOthers", d.AllowOthers);
    o.OthersIPMask = l("OthersIPMask");
    o.Language = s("Language", d.Language);
    o.RemoveXMailer = b("Remove_X-Mailer", d.RemoveXMailer);
    o.RemoveHeaders = b("RemoveHeaders", d.RemoveHeaders);
    o.Headers2Delete = l("Headers2Delete");
    o.AddHeaders = b("AddHeaders", d.AddHeaders);
    o.Headers2Add = l("Headers2Add");
    o.NoReturnMessages = b("NoReturnMessages", d.NoReturnMessages);
    o.TLSMode = s("TLSMode", d.TLSMode).trimmed().toLower();
    o.SmartHost = s("SmartHost", d.SmartHost).trimmed();
    o.SmartHostPort = std::clamp(i("SmartHostPort", d.SmartHostPort), 1, 65535);
    o.SmartHostSecurity = s("SmartHostSecurity", d.SmartHostSecurity).trimmed().toLower();
    o.SmartHostUser = s("SmartHostUser", d.SmartHostUser);
    o.SmartHostPasswordFile = s("SmartHostPasswordFile", d.SmartHostPasswordFile);
    o.RetryLater = b("RetryLater", d.RetryLater);
    o.RetryDays = std::clamp(i("RetryDays", d.RetryDays), 1, 30);
    o.HeloName = s("HeloName", d.HeloName).trimmed();
    o.ActiveMaxThreads = CurrentOptions()->ActiveMaxThreads;
    SetOptions(o);
}

bool SaveOptions(QString *error)
{
    const OptionsSnapshot o = CurrentOptions();
    IniFile ini(SettingsPath());
    auto b = [&](const char *key, bool v) { return ini.writeBool(kSection, QLatin1String(key), v, error); };
    auto i = [&](const char *key, int v) { return ini.writeInteger(kSection, QLatin1String(key), v, error); };
    auto s = [&](const char *key, const QString &v) { return ini.writeString(kSection, QLatin1String(key), v, error); };
    auto l = [&](const char *key, const QStringList &v) { return s(key, JoinList(v)); };
    // The order below is the order in which a new file lists the keys.
    return b("StartWithWindows", o->StartWithWindows) && b("CloseWhenIdle", o->CloseWhenIdle)
        && i("SecondsForIdle", o->SecondsForIdle) && b("CancelClose", o->CancelClose)
        && s("CancelCloseText", o->CancelCloseText) && b("UseLog", o->UseLog)
        && i("MaxLinesLog", o->MaxLinesLog) && i("MaxThreads", o->MaxThreads)
        && i("MaxRetrys", o->MaxRetrys) && b("DNSDetection", o->DNSDetection)
        && l("DNSServers", o->DNSServers) && b("StartInTray", o->StartInTray)
        && b("MinimizeToTray", o->MinimizeToTray) && b("CloseToTray", o->CloseToTray)
        && s("FontName", o->FontName) && i("FontSize", o->FontSize) && i("FontColor", o->FontColor)
        && i("FontStyles", o->FontStyles) && i("Port", o->Port) && i("Timeout", o->Timeout)
        && i("DNSTimeout", o->DNSTimeout) && l("OthersIPMask", o->OthersIPMask)
        && b("AllowOthers", o->AllowOthers) && b("Remove_X-Mailer", o->RemoveXMailer)
        && b("RemoveHeaders", o->RemoveHeaders) && l("Headers2Delete", o->Headers2Delete)
        && b("AddHeaders", o->AddHeaders) && l("Headers2Add", o->Headers2Add)
        && b("NoReturnMessages", o->NoReturnMessages);
}

bool SaveWindowState(const WindowGeometry &g, QString *error)
{
    if (g.maximized)
        return true;
    IniFile ini(SettingsPath());
    auto i = [&](const char *key, int v) { return ini.writeInteger(kSection, QLatin1String(key), v, error); };
    return i("Width", g.width) && i("Height", g.height) && i("Top", g.top) && i("Left", g.left)
        && ini.writeString(kSection, QStringLiteral("Language"), CurrentOptions()->Language, error);
}

QString AutostartEntryPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/quick-Post.desktop");
}

namespace {
// Exec= quoting of the desktop entry format: the path in double quotes, with
// '"', '`', '$' and '\' escaped by a backslash (and '%' doubled).
QString quoteExecArgument(const QString &path)
{
    QString q;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            q += u'\\';
        if (c == u'%')
            q += u'%';
        q += c;
    }
    return u'"' + q + u'"';
}
} // namespace

void SetRunAtStartup(bool oldState, bool newState)
{
    if (oldState == newState)
        return;
    const QString path = AutostartEntryPath();
    if (oldState) {
        QFile::remove(path);
        return;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    const QString program = QCoreApplication::applicationFilePath();
    QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=quick-Post\nExec=%1\n"
                                   "X-GNOME-Autostart-enabled=true\n")
                        .arg(quoteExecArgument(program));
    // The desktop entry format escapes a backslash inside a string value once more.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(entry.replace(QStringLiteral("\\"), QStringLiteral("\\\\")).toUtf8());
}

} // namespace qp
