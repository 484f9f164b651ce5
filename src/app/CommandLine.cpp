// Command-line parsing with QCommandLineParser; no option changes a setting.
#include "app/CommandLine.h"
#include "delivery/ReturnNotice.h"
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace qp {

CommandLine ParseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Resident SMTP relay: mail programs hand it their outgoing mail on 127.0.0.1, and it\n"
        "delivers every message itself to the mail exchangers of the recipients' domains."));
    // "-platform" must not read as six short options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and end."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the program's and Qt's versions and end."));
    const QCommandLineOption programDir(
        QStringLiteral("program-dir"),
        QStringLiteral("Keep the settings file, the queue and the log in <dir> instead of the usual place."),
        QStringLiteral("dir"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(programDir);

    CommandLine result;
    const QString name = arguments.isEmpty() ? QStringLiteral("quickPost") : QFileInfo(arguments[0]).fileName();
    auto error = [&](const QString &message) {
        result.action = CommandLine::Action::Error;
        result.output = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(name, message);
        return result;
    };
    if (!parser.parse(arguments))
        return error(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return error(QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::Help;
        result.output = parser.helpText();
        // Without an application object the usage line names no program.
        result.output.replace(QRegularExpression(QStringLiteral("^Usage: \\S*")), QStringLiteral("Usage: ") + name);
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::Version;
        result.output = QStringLiteral("quickPost %1\nQt %2 (built with Qt %3)\n")
                            .arg(QString::fromLatin1(kVersionText), QString::fromLatin1(qVersion()),
                                 QStringLiteral(QT_VERSION_STR));
        return result;
    }
    if (parser.isSet(programDir)) {
        const QString dir = parser.values(programDir).constLast();
        if (dir.isEmpty() || !QFileInfo(dir).isDir())
            return error(QStringLiteral("the program directory '%1' is not a directory.").arg(dir));
        if (!QFileInfo(dir).isWritable())
            return error(QStringLiteral("the program directory '%1' cannot be written.").arg(dir));
        result.programDir = QDir(dir).absolutePath();
    }
    return result;
}

int ExitCodeOf(const CommandLine &commandLine)
{
    return commandLine.action == CommandLine::Action::Error ? 2 : 0;
}

} // namespace qp
