// Program entry: the command line, then the single instance, then the main
// window runs the start-up.
#include "app/CommandLine.h"
#include "app/SignInCommand.h"
#include "core/ProgramLocation.h"
#include "ui/Application.h"
#include <QStringList>
#include <cstdio>

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const qp::CommandLine commandLine = qp::ParseCommandLine(arguments);
    if (commandLine.action == qp::CommandLine::Action::SignIn) {
        if (!commandLine.programDir.isEmpty())
            qp::UseProgramDir(commandLine.programDir);
        return qp::RunSignInCommand(argc, argv, commandLine);
    }
    if (commandLine.action != qp::CommandLine::Action::Run) {
        const QByteArray text = commandLine.output.toLocal8Bit();
        std::fputs(text.constData(), commandLine.action == qp::CommandLine::Action::Error ? stderr : stdout);
        return qp::ExitCodeOf(commandLine);
    }
    if (!commandLine.programDir.isEmpty())
        qp::UseProgramDir(commandLine.programDir);
    // The windowing application gets Qt's own options only; ours are read.
    return qp::RunApplication(argv[0], commandLine.qtArguments, commandLine.programDir);
}
