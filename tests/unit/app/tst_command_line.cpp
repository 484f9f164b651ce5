// The command line: help, version, another program directory, Qt's own options
// handed on (the session manager's restart), and bad input.
#include "app/CommandLine.h"
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;
using Action = CommandLine::Action;

// One temporary directory serves every row and test, so the "program dir" rows name a directory
// that exists for the whole run.
class CommandLineTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void cases_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("output");  // a part of the output
        QTest::addColumn<QStringList>("qt");  // what the windowing application gets
        // dir + "/absent" is never created, which makes the "not a directory" row fail.
        const QString dir = m_dir.path();
        QTest::newRow("plain start") << QStringList{} << int(Action::Run) << QString() << QStringList{};
        QTest::newRow("help") << QStringList{"--help"} << int(Action::Help) << QStringLiteral("Usage: quickPost [options]") << QStringList{};
        QTest::newRow("short help") << QStringList{"-h"} << int(Action::Help) << QStringLiteral("--program-dir <dir>") << QStringList{};
        QTest::newRow("version") << QStringList{"--version"} << int(Action::Version)
                                 << QStringLiteral("quickPost 0.9.77c\nQt ") + QString::fromLatin1(qVersion()) << QStringList{};
        QTest::newRow("program dir") << QStringList{"--program-dir", dir} << int(Action::Run) << QString() << QStringList{};
        QTest::newRow("program dir with =") << QStringList{"--program-dir=" + dir} << int(Action::Run) << QString()
                                            << QStringList{};
        // The message names the option without its dashes.
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << int(Action::Error)
                                        << QStringLiteral("quickPost: Unknown option 'frobnicate'.\nTry 'quickPost --help'")
                                        << QStringList{};
        // The session manager restarts the program with its session's id, and "-name" for a renamed binary.
        QTest::newRow("session restore") << QStringList{"-session", "10d2f_1765_4"} << int(Action::Run) << QString()
                                         << QStringList{"-session", "10d2f_1765_4"};
        // "--session=10d2f" reaches Qt as "-session", "10d2f", and "--program-dir" is used by the
        // parser itself and not handed on.
        QTest::newRow("session and name, any dashes")
            << QStringList{"--session=10d2f", "-name", "quickPost", "--program-dir", dir} << int(Action::Run)
            << QString() << QStringList{"-session", "10d2f", "-name", "quickPost"};
        // The expected list is not in input order: "-style=Fusion" is split into two items and
        // comes before the flag "-reverse".
        QTest::newRow("Qt's own options") << QStringList{"-platform", "xcb", "-reverse", "-style=Fusion"}
                                          << int(Action::Run) << QString()
                                          << QStringList{"-platform", "xcb", "-style", "Fusion", "-reverse"};
        QTest::newRow("session without its id") << QStringList{"-session"} << int(Action::Error)
                                                << QStringLiteral("Missing value after '-session'") << QStringList{};
        QTest::newRow("missing value") << QStringList{"--program-dir"} << int(Action::Error)
                                       << QStringLiteral("Missing value after '--program-dir'") << QStringList{};
        QTest::newRow("not a directory") << QStringList{"--program-dir", dir + "/absent"} << int(Action::Error)
                                         << QStringLiteral("is not a directory") << QStringList{};
        QTest::newRow("sign in") << QStringList{"--sign-in", "Work mail"} << int(Action::SignIn) << QString()
                                 << QStringList{};
        QTest::newRow("sign in by device") << QStringList{"--device", "--sign-in=Work"} << int(Action::SignIn)
                                           << QString() << QStringList{};
        // A name of spaces counts as no name.
        QTest::newRow("sign in without a name") << QStringList{"--sign-in", " "} << int(Action::Error)
                                                << QStringLiteral("needs the name of an account") << QStringList{};
        QTest::newRow("device alone") << QStringList{"--device"} << int(Action::Error)
                                      << QStringLiteral("--device goes with --sign-in") << QStringList{};
        QTest::newRow("stray argument") << QStringList{"mail.eml"} << int(Action::Error)
                                        << QStringLiteral("unexpected argument 'mail.eml'") << QStringList{};
    }
    // Each row is parsed, then its action, output, exit code and Qt arguments are checked; sign-in
    // and run rows check their extra fields.
    void cases()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(QString, output);
        QFETCH(QStringList, qt);
        // A program path is put in front because ParseCommandLine takes the whole argument list,
        // argv[0] included.
        const CommandLine parsed = ParseCommandLine(QStringList{QStringLiteral("/usr/bin/quickPost")} + arguments);
        QCOMPARE(int(parsed.action), action);
        // The expected output is a substring, and an empty QString is contained in any text, so
        // rows without output check nothing here.
        QVERIFY2(parsed.output.contains(output), qPrintable(parsed.output));
        // Only Error gives exit code 2; Help, Version, SignIn and Run all give 0.
        QCOMPARE(ExitCodeOf(parsed), action == int(Action::Error) ? 2 : 0);
        QCOMPARE(parsed.qtArguments, qt);
        // Only the row with --device writes "--sign-in=Work", so --device picks which name to
        // expect.
        if (action == int(Action::SignIn)) {
            QCOMPARE(parsed.signInAccount, arguments.contains(QStringLiteral("--device")) ? QStringLiteral("Work")
                                                                                         : QStringLiteral("Work mail"));
            QCOMPARE(parsed.deviceSignIn, arguments.contains(QStringLiteral("--device")));
        }
        // Run rows expect the temporary directory when either "--program-dir dir" or
        // "--program-dir=dir" was given, and an empty programDir otherwise.
        if (action == int(Action::Run))
            QCOMPARE(parsed.programDir, arguments.contains(QStringLiteral("--program-dir"))
                                                || arguments.filter(QStringLiteral("--program-dir=")).size()
                                            ? m_dir.path()
                                            : QString());
    }

    // The restart survives another current directory and keeps the program directory.
    void sessionRestartCommand()
    {
        // Changes the current directory of the whole process, and it stays changed for the later
        // test functions.
        QDir::setCurrent(m_dir.path());
        // "./quickPost" is made absolute against the current directory, and an empty program
        // directory adds no "--program-dir".
        QCOMPARE(SessionRestartCommand(QStringLiteral("./quickPost"), QString(), QStringLiteral("id_1")),
                 (QStringList{m_dir.path() + QStringLiteral("/quickPost"), "-session", "id_1"}));
        // A directory with a space stays a single item, placed before the session options.
        QCOMPARE(SessionRestartCommand(QStringLiteral("/opt/qp/quickPost"), QStringLiteral("/srv/my mail"),
                                       QStringLiteral("id_2")),
                 (QStringList{"/opt/qp/quickPost", "--program-dir", "/srv/my mail", "-session", "id_2"}));
        // The restarted command line is read back as the same start.
        const CommandLine again = ParseCommandLine(
            SessionRestartCommand(QStringLiteral("/opt/qp/quickPost"), m_dir.path(), QStringLiteral("id_3")));
        // The built command parsed again gives a plain run with the same directory, and only
        // "-session" with its id is handed to Qt.
        QCOMPARE(int(again.action), int(Action::Run));
        QCOMPARE(again.programDir, m_dir.path());
        QCOMPARE(again.qtArguments, (QStringList{"-session", "id_3"}));
    }

    void relativeProgramDirBecomesAbsolute()
    {
        QDir::setCurrent(m_dir.path());
        // "here" is created inside the temporary directory, which is now the current directory.
        QVERIFY(QDir().mkdir(QStringLiteral("here")));
        const CommandLine parsed = ParseCommandLine({QStringLiteral("quickPost"), QStringLiteral("--program-dir"),
                                                     QStringLiteral("here")});
        // A relative directory is resolved against the current directory.
        QCOMPARE(parsed.programDir, m_dir.path() + QStringLiteral("/here"));
    }
};

// A GUI-less main is enough, since only parsing is tested.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_command_line.moc"
