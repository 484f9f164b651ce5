// The command line: --help, --version, --program-dir DIR, --sign-in ACCOUNT
// (with --device), and Qt's own
// options (the session manager restarts the program with -session ID), which
// go on to the windowing application. Read before that application exists, so
// that --help and --version need no display.
#pragma once
#include <QString>
#include <QStringList>

namespace qp {

struct CommandLine {
    enum class Action { Run, Help, Version, Error, SignIn };
    Action action = Action::Run;
    QString programDir;  // --program-dir as an absolute path; empty: the usual place
    QString output;      // the help or version text, or the error message
    QStringList qtArguments;  // Qt's own options, in the form Qt reads them ("-session", "ID")
    QString signInAccount;    // --sign-in: the name of the account to sign in
    bool deviceSignIn = false;  // --device: the device grant even where a browser could open
};

// arguments[0] is the program's name.
CommandLine ParseCommandLine(const QStringList &arguments);
// Exit code for the action: 2 for a bad command line, 0 otherwise.
int ExitCodeOf(const CommandLine &commandLine);
// What the session manager runs to bring the program back in a new session:
// the binary by its absolute path, the program directory when one was given,
// and the session's id.
QStringList SessionRestartCommand(const QString &programPath, const QString &programDir, const QString &sessionId);

} // namespace qp
