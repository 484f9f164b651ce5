// The command line: --help, --version and --program-dir DIR. Read before the
// windowing application exists, so that --help and --version need no display.
#pragma once
#include <QString>
#include <QStringList>

namespace qp {

struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    Action action = Action::Run;
    QString programDir;  // --program-dir as an absolute path; empty: the usual place
    QString output;      // the help or version text, or the error message
};

// arguments[0] is the program's name.
CommandLine ParseCommandLine(const QStringList &arguments);
// Exit code for the action: 2 for a bad command line, 0 otherwise.
int ExitCodeOf(const CommandLine &commandLine);

} // namespace qp
