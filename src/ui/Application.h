// The program's entry: single instance, windowing application, main window, message loop.
#pragma once
#include <QStringList>

namespace qp {
// qtArguments: Qt's own options from the command line; programDirArgument: the
// --program-dir given, kept for the session manager's restart command.
int RunApplication(const char *argv0, const QStringList &qtArguments, const QString &programDirArgument);
}
