// The options record, its snapshot, and the settings file Configuracion.
#include "core/Options.h"
#include "core/IniFile.h"
#include "core/ProgramLocation.h"
#include "core/SendingAccounts.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <algorithm>
#include <array>

namespace qp {
namespace {

QMutex g_optionsLock;
OptionsSnapshot g_options = std::make_shared<const TOpciones>();

const QString kSection = QString::fromLatin1(kConfigSection);

// Every integer setting with the range it is taken into when read: a value
// outside it becomes the nearest end, so that no file can stop delivery, end
// the program at once or overflow a product. One line per key.
struct IntegerSetting {
    const char *key;
    int TOpciones::*field;
    int lowest, highest;
};
constexpr IntegerSetting kIntegerSettings[] = {
    {"SecondsForIdle", &TOpciones::SecondsForIdle, 1, 9999},  // the dialog's four digits
    {"MaxLinesLog", &TOpciones::MaxLinesLog, 1, 9999},
    {"MaxLinesView", &TOpciones::MaxLinesView, 100, 100000},  // about 0.5 KB each in the view
    {"Port", &TOpciones::Port, 1, 65535},
    {"Timeout", &TOpciones::Timeout, 5, 30},
    {"DNSTimeout", &TOpciones::DNSTimeout, 5, 30},
    {"MaxThreads", &TOpciones::MaxThreads, 1, 9},
    {"MaxRetrys", &TOpciones::MaxRetrys, 1, 9},
    {"Width", &TOpciones::Width, 0, 32767},
    {"Height", &TOpciones::Height, 0, 32767},
    {"Left", &TOpciones::Left, -32768, 32767},
    {"Top", &TOpciones::Top, -32768, 32767},
    {"FontSize", &TOpciones::FontSize, 6, 72},  // points; smaller is unreadable in the log view
    {"FontColor", &TOpciones::FontColor, 0, 0xFFFFFF},
    {"FontStyles", &TOpciones::FontStyles, 0, 15},
    {"MaxConnections", &TOpciones::MaxConnections, 1, 20000},  // concurrent SMTP sessions
    {"SmartHostPort", &TOpciones::SmartHostPort, 1, 65535},
    {"RetryDays", &TOpciones::RetryDays, 1, 30},  // days of temporary failures before a return
};

// Every setting that takes one word of a fixed list: read trimmed and in small
// letters, and a word outside the list becomes the first, the default.
struct ChoiceSetting {
    const char *key;
    QString TOpciones::*field;
    std::array<const char *, 4> values;  // unused places stay null
};
const ChoiceSetting kChoiceSettings[] = {
    {"LocalUsers", &TOpciones::LocalUsers, {"own", "all"}},  // the safe one first
    // Direct delivery's STARTTLS: verify also checks the certificate for the MX name.
    {"TLSMode", &TOpciones::TLSMode, {"opportunistic", "required", "off", "verify"}},
};

// The keys of an "[AccountN]" section, read as the Configuration keys are:
// integers into their range, choices into their list (the default first).
struct AccountIntegerSetting {
    const char *key;
    int TAccount::*field;
    int lowest, highest;
};
constexpr AccountIntegerSetting kAccountIntegerSettings[] = {
    {"Port", &TAccount::Port, 1, 65535},
};
struct AccountChoiceSetting {
    const char *key;
    QString TAccount::*field;
    std::array<const char *, 4> values;
};
const AccountChoiceSetting kAccountChoiceSettings[] = {
    {"Security", &TAccount::Security, {"starttls", "tls", "none"}},  // the safe one first
    {"Auth", &TAccount::Auth, {"password", "oauth2"}},
    {"OAuthProvider", &TAccount::OAuthProvider, {"custom", "google", "microsoft"}},  // oauth2 accounts only
};
// Free text keys, trimmed when read; the OAuth ones are kept for oauth2 accounts only.
struct AccountTextSetting {
    const char *key;
    QString TAccount::*field;
    bool oauth;
};
const AccountTextSetting kAccountTextSettings[] = {
    {"Name", &TAccount::Name, false},
    {"Server", &TAccount::Server, false},
    {"User", &TAccount::User, false},
    {"PasswordFile", &TAccount::PasswordFile, false},
    {"OAuthAuthorizeURL", &TAccount::OAuthAuthorizeURL, true},
    {"OAuthTokenURL", &TAccount::OAuthTokenURL, true},
    {"OAuthDeviceURL", &TAccount::OAuthDeviceURL, true},
    {"OAuthClientID", &TAccount::OAuthClientID, true},
    {"OAuthClientSecret", &TAccount::OAuthClientSecret, true},
    {"OAuthScopes", &TAccount::OAuthScopes, true},
};

bool isOAuthUrlKey(const char *key) { return QByteArrayView(key).endsWith("URL"); }

// An endpoint that receives the refresh token or the authorization code: HTTPS
// only, so that a hand-edited or planted value cannot send the secret in the clear.
QString httpsUrlOrNothing(const QString &text)
{
    return text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) && !text.contains(u' ') ? text : QString();
}

// The range or the values of a key in one of the tables above.
template <typename Setting, std::size_t N>
std::optional<std::pair<int, int>> rangeOf(const Setting (&table)[N], const QString &key)
{
    for (const Setting &s : table)
        if (key.compare(QLatin1String(s.key), Qt::CaseInsensitive) == 0)
            return std::make_pair(s.lowest, s.highest);
    return std::nullopt;
}

template <typename Setting, std::size_t N> QStringList valuesOf(const Setting (&table)[N], const QString &key)
{
    QStringList values;
    for (const Setting &s : table)
        if (key.compare(QLatin1String(s.key), Qt::CaseInsensitive) == 0)
            for (const char *value : s.values)
                if (value)
                    values << QLatin1String(value);
    return values;
}

QString accountSectionName(int number) { return QStringLiteral("Account%1").arg(number); }

QList<TAccount> readAccounts(const IniFile &ini)
{
    QList<int> numbers;
    for (const QString &name : ini.sectionNames())
        if (const int n = AccountSectionNumber(name); n > 0 && !numbers.contains(n))
            numbers.append(n);
    std::sort(numbers.begin(), numbers.end());
    if (numbers.size() > kMaxAccounts)
        numbers.resize(kMaxAccounts);
    QList<TAccount> accounts;
    for (const int n : numbers) {
        const QString section = accountSectionName(n);
        TAccount a;
        const TAccount d;
        for (const AccountTextSetting &setting : kAccountTextSettings) {
            QString value = ini.readString(section, QLatin1String(setting.key)).trimmed();
            if (isOAuthUrlKey(setting.key))
                value = httpsUrlOrNothing(value);
            a.*setting.field = value;
        }
        for (const AccountIntegerSetting &setting : kAccountIntegerSettings)
            a.*setting.field = std::clamp(ini.readInteger(section, QLatin1String(setting.key), d.*setting.field),
                                          setting.lowest, setting.highest);
        for (const AccountChoiceSetting &setting : kAccountChoiceSettings) {
            const QStringList values = AccountChoiceSettingValues(QLatin1String(setting.key));
            const QString value = ini.readString(section, QLatin1String(setting.key)).trimmed().toLower();
            a.*setting.field = values.contains(value) ? value : values.first();
        }
        QString senders = ini.readString(section, QStringLiteral("Senders"));
        // A value cut at the length limit may end in part of a pattern that is
        // itself a pattern ("@example.co"): the last entry is not taken.
        if (senders.size() >= kMaxIniValueLength)
            senders.truncate(std::max<qsizetype>(0, senders.lastIndexOf(u',')));
        a.Senders = ParseSenders(senders);
        if (a.Auth != QLatin1String("oauth2")) {
            for (const AccountTextSetting &setting : kAccountTextSettings)
                if (setting.oauth)
                    a.*setting.field = QString();
            a.OAuthProvider.clear();
        }
        accounts.append(a);
    }
    return accounts;
}

// Writes the accounts as Account1, Account2, ... and removes the sections of
// accounts that are no more; empty keys are removed rather than written.
void writeAccounts(IniEdit &edit, const IniFile &ini, const QList<TAccount> &accounts)
{
    const qsizetype count = std::min<qsizetype>(accounts.size(), kMaxAccounts);
    for (qsizetype i = 0; i < count; ++i) {
        const TAccount &a = accounts[i];
        const QString section = accountSectionName(int(i) + 1);
        const bool oauth = a.Auth == QLatin1String("oauth2");
        auto text = [&](const char *key, const QString &value) {
            if (value.isEmpty())
                edit.deleteKey(section, QLatin1String(key));
            else
                edit.writeString(section, QLatin1String(key), value);
        };
        auto oauthText = [&](const char *key, const QString &value) { text(key, oauth ? value : QString()); };
        text("Name", a.Name);
        text("Senders", JoinSenders(a.Senders));
        text("Server", a.Server);
        edit.writeInteger(section, QStringLiteral("Port"), a.Port);
        text("Security", a.Security);
        text("User", a.User);
        text("Auth", a.Auth);
        text("PasswordFile", a.PasswordFile);
        oauthText("OAuthProvider", a.OAuthProvider);
        oauthText("OAuthAuthorizeURL", a.OAuthAuthorizeURL);
        oauthText("OAuthTokenURL", a.OAuthTokenURL);
        oauthText("OAuthDeviceURL", a.OAuthDeviceURL);
        oauthText("OAuthClientID", a.OAuthClientID);
        oauthText("OAuthClientSecret", a.OAuthClientSecret);
        oauthText("OAuthScopes", a.OAuthScopes);
    }
    for (const QString &name : ini.sectionNames())
        if (AccountSectionNumber(name) > count)
            edit.deleteSection(name);
}

} // namespace

QString JoinSenders(const QStringList &senders)
{
    const QString readable = senders.join(QStringLiteral(", "));
    return readable.size() <= kMaxIniValueLength ? readable : senders.join(u',');
}

int AccountSectionNumber(const QString &section)
{
    if (!section.startsWith(QLatin1String("Account"), Qt::CaseInsensitive))
        return 0;
    const QString digits = section.mid(7);
    if (digits.isEmpty() || digits.size() > 4 || digits.startsWith(u'0'))
        return 0;
    for (const QChar c : digits)
        if (c.unicode() < '0' || c.unicode() > '9')
            return 0;
    return digits.toInt();
}

std::optional<std::pair<int, int>> AccountIntegerSettingRange(const QString &key)
{
    return rangeOf(kAccountIntegerSettings, key);
}

QStringList AccountChoiceSettingValues(const QString &key) { return valuesOf(kAccountChoiceSettings, key); }

QStringList ChoiceSettingValues(const QString &key) { return valuesOf(kChoiceSettings, key); }

bool UsesUserIdentity(const TOpciones &options)
{
    const bool smartHostLogin = !options.SmartHost.isEmpty() && !options.SmartHostUser.isEmpty();
    const bool accountLogin = std::any_of(options.Accounts.cbegin(), options.Accounts.cend(), AccountLogsIn);
    // The From domain is not known when a recipient is given: any signing key in
    // use counts, whatever domain the message will carry.
    const bool dkimSigning = !options.DKIMDomains.isEmpty() && !options.DKIMKeyFile.isEmpty();
    return smartHostLogin || accountLogin || dkimSigning;
}

std::optional<std::pair<int, int>> IntegerSettingRange(const QString &key)
{
    return rangeOf(kIntegerSettings, key);
}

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

// ProgramDir() and SetProgramDir() live in ProgramLocation.cpp.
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

QStringList SplitDomainList(const QString &text)
{
    QStringList domains;
    for (const QString &domain : text.split(u','))
        if (!domain.trimmed().isEmpty())
            domains << domain.trimmed().toLower();
    return domains;
}

void LoadOptions()
{
    const IniFile ini(SettingsPath());
    const TOpciones d;
    TOpciones o;
    auto b = [&](const char *key, bool def) { return ini.readBool(kSection, QLatin1String(key), def); };
    auto s = [&](const char *key, const QString &def) { return ini.readString(kSection, QLatin1String(key), def); };
    auto l = [&](const char *key) { return SplitList(s(key, {})); };

    o.CloseWhenIdle = b("CloseWhenIdle", d.CloseWhenIdle);
    o.CancelClose = b("CancelClose", d.CancelClose);
    o.CancelCloseText = s("CancelCloseText", d.CancelCloseText);
    o.UseLog = b("UseLog", d.UseLog);
    o.StartWithWindows = b("StartWithWindows", d.StartWithWindows);
    o.DNSDetection = b("DNSDetection", d.DNSDetection);
    o.DNSServers = l("DNSServers");
    o.DNSSECTrusted = b("DNSSECTrusted", d.DNSSECTrusted);
    o.StartInTray = b("StartInTray", d.StartInTray);
    o.MinimizeToTray = b("MinimizeToTray", d.MinimizeToTray);
    o.CloseToTray = b("CloseToTray", d.CloseToTray);
    const auto left = ini.value(kSection, QStringLiteral("Left"));
    const auto top = ini.value(kSection, QStringLiteral("Top"));
    o.HasLeft = left && ParseIniInteger(*left);
    o.HasTop = top && ParseIniInteger(*top);
    for (const IntegerSetting &setting : kIntegerSettings)
        o.*setting.field = std::clamp(ini.readInteger(kSection, QLatin1String(setting.key), d.*setting.field),
                                      setting.lowest, setting.highest);
    o.FontName = s("FontName", d.FontName);
    o.AllowOthers = b("AllowOthers", d.AllowOthers);
    o.OthersIPMask = l("OthersIPMask");
    o.Language = s("Language", d.Language);
    o.RemoveXMailer = b("Remove_X-Mailer", d.RemoveXMailer);
    o.RemoveHeaders = b("RemoveHeaders", d.RemoveHeaders);
    o.Headers2Delete = l("Headers2Delete");
    o.AddHeaders = b("AddHeaders", d.AddHeaders);
    o.Headers2Add = l("Headers2Add");
    o.NoReturnMessages = b("NoReturnMessages", d.NoReturnMessages);
    o.SmartHost = s("SmartHost", d.SmartHost).trimmed();
    o.SmartHostSecurity = s("SmartHostSecurity", d.SmartHostSecurity).trimmed().toLower();
    o.SmartHostUser = s("SmartHostUser", d.SmartHostUser);
    o.SmartHostPasswordFile = s("SmartHostPasswordFile", d.SmartHostPasswordFile);
    o.RetryLater = b("RetryLater", d.RetryLater);
    o.HeloName = s("HeloName", d.HeloName).trimmed();
    for (const ChoiceSetting &setting : kChoiceSettings) {
        const QStringList values = ChoiceSettingValues(QLatin1String(setting.key));
        const QString value = s(setting.key, values.first()).trimmed().toLower();
        o.*setting.field = values.contains(value) ? value : values.first();
    }
    o.DKIMDomains = SplitDomainList(s("DKIMDomains", {}));
    o.DKIMSelector = s("DKIMSelector", d.DKIMSelector).trimmed();
    o.DKIMKeyFile = s("DKIMKeyFile", d.DKIMKeyFile);
    o.Accounts = readAccounts(ini);
    o.ActiveMaxThreads = CurrentOptions()->ActiveMaxThreads;
    SetOptions(o);
}

bool SaveOptions(QString *error)
{
    const OptionsSnapshot o = CurrentOptions();
    IniEdit ini(SettingsPath());
    auto b = [&](const char *key, bool v) { ini.writeBool(kSection, QLatin1String(key), v); };
    auto i = [&](const char *key, int v) { ini.writeInteger(kSection, QLatin1String(key), v); };
    auto s = [&](const char *key, const QString &v) { ini.writeString(kSection, QLatin1String(key), v); };
    auto l = [&](const char *key, const QStringList &v) { s(key, JoinList(v)); };
    // The order below is the order in which a new file lists the keys; the
    // file is rewritten once, with all of them.
    b("StartWithWindows", o->StartWithWindows);
    b("CloseWhenIdle", o->CloseWhenIdle);
    i("SecondsForIdle", o->SecondsForIdle);
    b("CancelClose", o->CancelClose);
    s("CancelCloseText", o->CancelCloseText);
    b("UseLog", o->UseLog);
    i("MaxLinesLog", o->MaxLinesLog);
    i("MaxThreads", o->MaxThreads);
    i("MaxRetrys", o->MaxRetrys);
    b("DNSDetection", o->DNSDetection);
    l("DNSServers", o->DNSServers);
    b("DNSSECTrusted", o->DNSSECTrusted);
    b("StartInTray", o->StartInTray);
    b("MinimizeToTray", o->MinimizeToTray);
    b("CloseToTray", o->CloseToTray);
    s("FontName", o->FontName);
    i("FontSize", o->FontSize);
    i("FontColor", o->FontColor);
    i("FontStyles", o->FontStyles);
    i("Port", o->Port);
    i("Timeout", o->Timeout);
    i("DNSTimeout", o->DNSTimeout);
    l("OthersIPMask", o->OthersIPMask);
    b("AllowOthers", o->AllowOthers);
    s("LocalUsers", o->LocalUsers);
    b("Remove_X-Mailer", o->RemoveXMailer);
    b("RemoveHeaders", o->RemoveHeaders);
    l("Headers2Delete", o->Headers2Delete);
    b("AddHeaders", o->AddHeaders);
    l("Headers2Add", o->Headers2Add);
    b("NoReturnMessages", o->NoReturnMessages);
    s("TLSMode", o->TLSMode);
    s("SmartHost", o->SmartHost);
    i("SmartHostPort", o->SmartHostPort);
    s("SmartHostSecurity", o->SmartHostSecurity);
    s("SmartHostUser", o->SmartHostUser);
    s("SmartHostPasswordFile", o->SmartHostPasswordFile);
    b("RetryLater", o->RetryLater);
    i("RetryDays", o->RetryDays);
    s("HeloName", o->HeloName);
    s("DKIMDomains", o->DKIMDomains.join(QStringLiteral(", ")));
    s("DKIMSelector", o->DKIMSelector);
    s("DKIMKeyFile", o->DKIMKeyFile);
    writeAccounts(ini, IniFile(SettingsPath()), o->Accounts);
    return ini.commit(error);
}

bool SaveWindowState(const WindowGeometry &g, QString *error)
{
    if (g.maximized)
        return true;
    IniEdit ini(SettingsPath());
    ini.writeInteger(kSection, QStringLiteral("Width"), g.width);
    ini.writeInteger(kSection, QStringLiteral("Height"), g.height);
    ini.writeInteger(kSection, QStringLiteral("Top"), g.top);
    ini.writeInteger(kSection, QStringLiteral("Left"), g.left);
    ini.writeString(kSection, QStringLiteral("Language"), CurrentOptions()->Language);
    return ini.commit(error);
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
    QString exec = quoteExecArgument(program);
    // A start with another program directory starts again with that directory.
    if (const QString dir = CommandLineProgramDir(); !dir.isEmpty())
        exec += QStringLiteral(" --program-dir ") + quoteExecArgument(dir);
    QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=quick-Post\nExec=%1\n"
                                   "X-GNOME-Autostart-enabled=true\n")
                        .arg(exec);
    // The desktop entry format escapes a backslash inside a string value once more.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(entry.replace(QStringLiteral("\\"), QStringLiteral("\\\\")).toUtf8());
}

} // namespace qp
