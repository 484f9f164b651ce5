// The options record and the settings file "Configuracion" beside the program.
// The record is replaced whole on the UI thread; any thread reads a consistent
// snapshot with CurrentOptions() at the moment it needs a value.
#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <functional>
#include <optional>
#include <utility>

namespace qp {

// One sending account ("[AccountN]" in the settings file): the submission
// server that takes the mail of the senders it lists, and how to log in there.
// The SmartHost... keys of the configuration section are the default account.
struct TAccount {
    QString Name;
    QStringList Senders;   // exact addresses and "@domain" patterns, lower case
    QString Server;
    int Port = 587;
    QString Security = QStringLiteral("starttls");  // starttls / tls / none
    QString User;
    QString Auth = QStringLiteral("password");      // password / oauth2
    QString PasswordFile;  // headless: a mode 0600 file with the password or the refresh token
    QString OAuthProvider; // google / microsoft / custom
    QString OAuthAuthorizeURL;
    QString OAuthTokenURL;
    QString OAuthClientID;
    QString OAuthScopes;   // space-separated, as the authorization server takes them
    QString OAuthDeviceURL; // the device authorization endpoint (RFC 8628), where there is no browser
    QString OAuthClientSecret; // Google's installed-app "secret": not confidential, but its token endpoint wants it
};

// The most "[AccountN]" sections read; more are left out.
inline constexpr int kMaxAccounts = 50;

struct TOpciones {
    bool AllowOthers = false;
    QStringList OthersIPMask;
    bool CloseWhenIdle = false;
    int SecondsForIdle = 15;
    bool CancelClose = false;
    QString CancelCloseText;
    bool UseLog = false;
    int MaxLinesLog = 200;
    int MaxLinesView = 5000;  // lines the log view keeps (older ones stay in the file only)
    bool StartWithWindows = false;
    int Port = 25;
    int DNSTimeout = 6;
    int Timeout = 6;
    int MaxThreads = 3;
    int MaxRetrys = 3;
    bool DNSDetection = false;
    QStringList DNSServers;
    // The DNS servers in use validate DNSSEC and their AD bit is believed: DANE (RFC 7672) applies.
    bool DNSSECTrusted = false;
    bool StartInTray = false;
    bool MinimizeToTray = false;
    bool CloseToTray = false;
    int Width = 513;
    int Height = 262;
    int Top = 0;
    int Left = 0;
    bool HasTop = false;  // Top was in the file; otherwise the window system places the window
    bool HasLeft = false;
    QString FontName = QStringLiteral("MS Sans Serif");
    int FontSize = 8;
    int FontColor = 0;
    int FontStyles = 0;
    bool RemoveXMailer = false;
    bool RemoveHeaders = false;
    bool AddHeaders = false;
    QStringList Headers2Delete;
    QStringList Headers2Add;
    bool NoReturnMessages = false;
    // Concurrent SMTP sessions at most; more are refused with a 421 (read once, at the listener's start).
    int MaxConnections = 500;
    QString Language;
    int ActiveMaxThreads = 3;
    // Delivery today: TLS, smarthost, deferral of temporary failures, HELO name.
    QString TLSMode = QStringLiteral("opportunistic");  // opportunistic / required / off / verify
    QString SmartHost;                                   // empty: deliver to the MX hosts
    int SmartHostPort = 587;
    QString SmartHostSecurity = QStringLiteral("starttls");  // starttls / tls / none
    QString SmartHostUser;
    QString SmartHostPasswordFile;  // headless: a mode 0600 file holding the password
    bool RetryLater = true;
    int RetryDays = 5;
    QString HeloName;               // empty: the sender's domain
    // Who on this machine may send with the user's identity (smarthost login):
    // "own" only the user's own programs (and root's), "all" every local user.
    QString LocalUsers = QStringLiteral("own");
    // DKIM signing of mail whose From domain is listed (comma-separated in the file).
    QStringList DKIMDomains;
    QString DKIMSelector;
    QString DKIMKeyFile;            // a mode 0600 PEM file of the user
    // Sending accounts in the order of their sections; routing takes the
    // first exact address, then the first "@domain", then the default account.
    QList<TAccount> Accounts;
};

// True when delivery speaks for the user: a login at the smarthost or at an
// account's server, or a DKIM key that signs in the user's domains.
// Everything that carries the user's identity answers here, so that sessions
// of other local users can be kept away from all of it in one place.
bool UsesUserIdentity(const TOpciones &options);

using OptionsSnapshot = std::shared_ptr<const TOpciones>;

// The record in force now; never null.
OptionsSnapshot CurrentOptions();
// Replaces the record whole (UI thread).
void SetOptions(const TOpciones &options);
// Copies the record, lets change() edit the copy, and puts it in place.
void UpdateOptions(const std::function<void(TOpciones &)> &change);

// The program directory, ending with "/" (see ProgramLocation.h). Tests may point it elsewhere.
QString ProgramDir();
void SetProgramDir(const QString &dir);
// ProgramDir() + "Configuracion".
QString SettingsPath();
inline const char *const kConfigSection = "Configuration";

QString JoinList(const QStringList &lines);
QStringList SplitList(const QString &text);
// A comma-separated list of domains: trimmed, lower case, no empty entries.
QStringList SplitDomainList(const QString &text);

// The range an integer setting is taken into when read; none for other keys.
std::optional<std::pair<int, int>> IntegerSettingRange(const QString &key);
// The values a choice setting may take, the default first; empty for other keys.
QStringList ChoiceSettingValues(const QString &key);
// The same for the keys of an "[AccountN]" section.
std::optional<std::pair<int, int>> AccountIntegerSettingRange(const QString &key);
QStringList AccountChoiceSettingValues(const QString &key);
// The Senders value as written: ", " between the patterns, or "," where that
// keeps it within the settings file's value length (see IniFile.h).
QString JoinSenders(const QStringList &senders);
// "Account7" → 7 for the name of an account section (1 to 9999); 0 for any other name.
int AccountSectionNumber(const QString &section);
// Reads the settings file into the record (a missing file reads as empty).
void LoadOptions();
// Writes the dialog's keys in their fixed order, in one rewrite of the file;
// on failure nothing is written and *error holds the message.
bool SaveOptions(QString *error = nullptr);

struct WindowGeometry {
    int width = 0, height = 0, top = 0, left = 0;
    bool maximized = false;
};
// Writes Width, Height, Top, Left, then Language, unless the window is maximized.
bool SaveWindowState(const WindowGeometry &geometry, QString *error = nullptr);

// The per-user autostart entry ($XDG_CONFIG_HOME/autostart/quick-Post.desktop).
void SetRunAtStartup(bool oldState, bool newState);
QString AutostartEntryPath();

} // namespace qp
