// What the program makes of its command line: its own options, the window toolkit's options let
// through with their values, and anything else refused in one line.

#include "command_line.h"

#include <QTest>

#include <string>
#include <vector>

using quorvel::app::CommandLine;
using quorvel::app::ReadCommandLine;
using quorvel::app::WindowStart;

// Registers both enums so that they can be columns of the data-driven test.
Q_DECLARE_METATYPE(CommandLine::Action)
Q_DECLARE_METATYPE(WindowStart)

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void read_data();
    void read();
};

// Each row gives the arguments after the program name, the expected action and start, and the
// error text, which is empty when nothing is refused.
void CommandLineTest::read_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Action>("action");
    QTest::addColumn<WindowStart>("start");
    QTest::addColumn<QString>("error");

    using Action = CommandLine::Action;
    QTest::newRow("nothing") << QStringList{} << Action::Run << WindowStart::Normal << QString();
    QTest::newRow("maximised") << QStringList{"--maximized"} << Action::Run
                               << WindowStart::Maximized << QString();
    QTest::newRow("minimised, toolkit options around it")
        << QStringList{"-platform", "xcb", "--minimized", "--reverse"} << Action::Run
        << WindowStart::Minimized << QString();
    // Giving the same start twice is accepted; only two different starts conflict.
    QTest::newRow("the same start twice") << QStringList{"--minimized", "--minimized"}
                                          << Action::Run << WindowStart::Minimized << QString();
    // The word after a toolkit option that takes a value is always taken as its value. So "--help"
    // after -display asks for no help, "--maximized" after --style does not maximise, and the
    // start stays Normal.
    QTest::newRow("toolkit values that look like options are values")
        << QStringList{"-display", "--help", "-qwindowgeometry", "-0+0", "--style", "--maximized"}
        << Action::Run << WindowStart::Normal << QString();
    QTest::newRow("toolkit options with joined values and flags")
        << QStringList{"-style=Fusion", "--stylesheet=a.qss", "-widgetcount", "-qwindowtitle", "T"}
        << Action::Run << WindowStart::Normal << QString();
    QTest::newRow("help") << QStringList{"--help"} << Action::Help << WindowStart::Normal
                          << QString();
    // Help outranks the version, yet the start is still read, so it is Maximized here.
    QTest::newRow("help goes before the version and a start")
        << QStringList{"-v", "--maximized", "-h"} << Action::Help << WindowStart::Maximized
        << QString();
    QTest::newRow("version") << QStringList{"--version"} << Action::Version << WindowStart::Normal
                             << QString();
    // A single unknown word refuses the whole line, even after --help; "--maximised" is not taken
    // as "--maximized".
    QTest::newRow("unknown option, even after help")
        << QStringList{"--help", "--maximised"} << Action::Refuse << WindowStart::Normal
        << QStringLiteral("unknown option '--maximised'");
    QTest::newRow("joined value of an option that takes none")
        << QStringList{"-reverse=1"} << Action::Refuse << WindowStart::Normal
        << QStringLiteral("unknown option '-reverse=1'");
    QTest::newRow("toolkit option without its value")
        << QStringList{"-display", ":0", "-platform"} << Action::Refuse << WindowStart::Normal
        << QStringLiteral("the option -platform needs a value");
    // The start expected in rows that refuse is not compared, because read() skips it for Refuse.
    QTest::newRow("both starts") << QStringList{"--maximized", "--minimized"} << Action::Refuse
                                 << WindowStart::Maximized
                                 << QStringLiteral(
                                        "--maximized and --minimized exclude each other");
    QTest::newRow("an argument")
        << QStringList{"cards.conf"} << Action::Refuse << WindowStart::Normal
        << QStringLiteral("unexpected argument 'cards.conf': the program takes no arguments");
}

void CommandLineTest::read() {
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Action, action);
    QFETCH(WindowStart, start);
    QFETCH(QString, error);

    // The program name comes first, as main receives it. argv points into `texts`, which is filled
    // completely before any pointer is taken and outlives the call.
    std::vector<std::string> texts{"quorvel"};
    for (const QString &argument : arguments)
        texts.push_back(argument.toStdString());
    std::vector<const char *> argv;
    for (const std::string &text : texts)
        argv.push_back(text.c_str());

    const CommandLine line = ReadCommandLine(static_cast<int>(argv.size()), argv.data());
    QCOMPARE(line.action, action);
    QCOMPARE(QString::fromStdString(line.error), error);
    // A refused line makes no promise about its start, so the start is compared only when the line
    // is not refused.
    if (action != CommandLine::Action::Refuse)
        QCOMPARE(line.start, start);
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_command_line.moc"
