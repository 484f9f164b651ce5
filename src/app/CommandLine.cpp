// Command-line parsing with QCommandLineParser; no option changes a setting.
#include "app/CommandLine.h"
#include "delivery/ReturnNotice.h"
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace qp {

// Checks run in a fixed order: parse errors, stray arguments, help, version, Qt's options, the
// program directory, then sign-in, and the first check that fails or answers ends the parse. Help
// and version therefore return before --program-dir is checked, so "--help --program-dir /missing"
// prints the help instead of an error.
CommandLine ParseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Resident SMTP relay: mail programs hand it their outgoing mail on 127.0.0.1, and it\n"
        "delivers every message itself to the mail exchangers of the recipients' domains.\n"
        "Qt's own options (-session, -platform, -style, -display and the like) are handed to Qt."));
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
    const QCommandLineOption signIn(
        QStringLiteral("sign-in"),
        QStringLiteral("Sign the OAuth 2.0 sending account named <account> in on this terminal (through the "
                       "browser when one can open, otherwise with a code to enter on another device), store "
                       "its grant, and end."),
        QStringLiteral("account"));
    const QCommandLineOption device(QStringLiteral("device"),
                                    QStringLiteral("With --sign-in: use a code on another device, never a browser here."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(programDir);
    parser.addOption(signIn);
    parser.addOption(device);
    // Qt's own options, handed on: the desktop session's restart ("-session ID",
    // and "-name" when the binary was renamed) and the usual toolkit choices.
    struct QtOption {
        const char *name;
        bool takesValue;
    };
    // Each entry is registered hidden from the help, so the parser accepts it without listing it.
    // takesValue decides whether the next argument is taken as its value, as in "-session ID".
    static constexpr QtOption kQtOptions[] = {
        {"session", true}, {"name", true}, {"platform", true}, {"platformpluginpath", true},
        {"platformtheme", true}, {"plugin", true}, {"display", true}, {"style", true}, {"stylesheet", true},
        {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true}, {"reverse", false},
        {"nograb", false}, {"dograb", false}, {"sync", false}, {"widgetcount", false}};
    QList<std::pair<QCommandLineOption, bool>> qtOptions;
    for (const QtOption &o : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(o.name));
        if (o.takesValue)
            option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
        qtOptions.append({option, o.takesValue});
    }

    CommandLine result;
    // Messages name the program by its base name, so "/usr/bin/quickPost" gives "quickPost"; an
    // empty list falls back to the fixed name.
    const QString name = arguments.isEmpty() ? QStringLiteral("quickPost") : QFileInfo(arguments[0]).fileName();
    // Every failure returns through here, so the action is Error and ExitCodeOf gives 2; the
    // output carries the message and a pointer to --help.
    auto error = [&](const QString &message) {
        result.action = CommandLine::Action::Error;
        result.output = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n").arg(name, message);
        return result;
    };
    if (!parser.parse(arguments))
        return error(parser.errorText());
    // Any positional argument is refused, and only the first one is named in the message.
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
    // The arguments are rebuilt in the order of kQtOptions, not the order given. An option
    // repeated with values keeps each one, so "-style a -style b" becomes "-style", "a", "-style",
    // "b".
    for (const auto &[option, takesValue] : std::as_const(qtOptions)) {
        if (!parser.isSet(option))
            continue;
        const QString dashed = u'-' + option.names().constFirst();
        if (!takesValue) {
            result.qtArguments << dashed;
            continue;
        }
        for (const QString &value : parser.values(option))
            result.qtArguments << dashed << value;
    }
    if (parser.isSet(programDir)) {
        // When the option is given twice, the last value wins.
        const QString dir = parser.values(programDir).constLast();
        // An empty value, a missing path or a plain file all get the same message; whether the
        // directory can be written is checked only after that.
        if (dir.isEmpty() || !QFileInfo(dir).isDir())
            return error(QStringLiteral("the program directory '%1' is not a directory.").arg(dir));
        if (!QFileInfo(dir).isWritable())
            return error(QStringLiteral("the program directory '%1' cannot be written.").arg(dir));
        // The path is stored absolute, so "q" given from /home/u becomes "/home/u/q".
        result.programDir = QDir(dir).absolutePath();
    }
    // --device without --sign-in is refused here, before sign-in itself is looked at.
    if (parser.isSet(device) && !parser.isSet(signIn))
        return error(QStringLiteral("--device goes with --sign-in."));
    if (parser.isSet(signIn)) {
        result.signInAccount = parser.values(signIn).constLast();
        // A name made only of spaces is refused, but the stored name keeps any surrounding spaces.
        if (result.signInAccount.trimmed().isEmpty())
            return error(QStringLiteral("--sign-in needs the name of an account."));
        result.action = CommandLine::Action::SignIn;
        result.deviceSignIn = parser.isSet(device);
    }
    return result;
}

int ExitCodeOf(const CommandLine &commandLine)
{
    // Run, Help, Version and SignIn all map to 0.
    return commandLine.action == CommandLine::Action::Error ? 2 : 0;
}

QStringList SessionRestartCommand(const QString &programPath, const QString &programDir, const QString &sessionId)
{
    // The absolute path lets the restart work from any working directory.
    QStringList command{QFileInfo(programPath).absoluteFilePath()};
    // The program directory is passed on only when one was given, so the restart uses the same
    // settings, queue and log.
    if (!programDir.isEmpty())
        command << QStringLiteral("--program-dir") << programDir;
    command << QStringLiteral("-session") << sessionId;
    return command;
}

} // namespace qp
