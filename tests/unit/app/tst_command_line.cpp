// The command line: help, version, another program directory, and bad input.
#include "app/CommandLine.h"
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace qp;
using Action = CommandLine::Action;

class CommandLineTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private Q_SLOTS:
    void cases_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("output");  // a part of the output
        const QString dir = m_dir.path();
        QTest::newRow("plain start") << QStringList{} << int(Action::Run) << QString();
        QTest::newRow("help") << QStringList{"--help"} << int(Action::Help) << QStringLiteral("Usage: quickPost [options]");
        QTest::newRow("short help") << QStringList{"-h"} << int(Action::Help) << QStringLiteral("--program-dir <dir>");
        QTest::newRow("version") << QStringList{"--version"} << int(Action::Version)
                                 << QStringLiteral("quickPost 0.9.77c\nQt ") + QString::fromLatin1(qVersion());
        QTest::newRow("program dir") << QStringList{"--program-dir", dir} << int(Action::Run) << QString();
        QTest::newRow("program dir with =") << QStringList{"--program-dir=" + dir} << int(Action::Run) << QString();
        QTest::newRow("unknown option") << QStringList{"--frobnicate"} << int(Action::Error)
                                        << QStringLiteral("quickPost: Unknown option 'frobnicate'.\nTry 'quickPost --help'");
        QTest::newRow("Qt's own option") << QStringList{"-platform", "xcb"} << int(Action::Error)
                                         << QStringLiteral("Unknown option 'platform'");
        QTest::newRow("missing value") << QStringList{"--program-dir"} << int(Action::Error)
                                       << QStringLiteral("Missing value after '--program-dir'");
        QTest::newRow("not a directory") << QStringList{"--program-dir", dir + "/absent"} << int(Action::Error)
                                         << QStringLiteral("is not a directory");
        QTest::newRow("stray argument") << QStringList{"mail.eml"} << int(Action::Error)
                                        << QStringLiteral("unexpected argument 'mail.eml'");
    }
    void cases()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(QString, output);
        const CommandLine parsed = ParseCommandLine(QStringList{QStringLiteral("/usr/bin/quickPost")} + arguments);
        QCOMPARE(int(parsed.action), action);
        QVERIFY2(parsed.output.contains(output), qPrintable(parsed.output));
        QCOMPARE(ExitCodeOf(parsed), action == int(Action::Error) ? 2 : 0);
        if (action == int(Action::Run))
            QCOMPARE(parsed.programDir, arguments.isEmpty() ? QString() : m_dir.path());
    }

    void relativeProgramDirBecomesAbsolute()
    {
        QDir::setCurrent(m_dir.path());
        QVERIFY(QDir().mkdir(QStringLiteral("here")));
        const CommandLine parsed = ParseCommandLine({QStringLiteral("quickPost"), QStringLiteral("--program-dir"),
                                                     QStringLiteral("here")});
        QCOMPARE(parsed.programDir, m_dir.path() + QStringLiteral("/here"));
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_command_line.moc"
