// quickPost --sign-in ACCOUNT: signs an OAuth 2.0 sending account in from the
// terminal, without the window (headless machines, scripts), and stores the
// grant as the account's secret. Runs on the main thread and ends the process.
#pragma once
#include "app/CommandLine.h"

namespace qp {

// Exit code: 0 signed in and stored, 1 otherwise (the reason on stderr).
int RunSignInCommand(int &argc, char **argv, const CommandLine &commandLine);

} // namespace qp
