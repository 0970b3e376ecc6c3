// quorvel-probe: lists a driver library's cards, watches their notifications and checks the
// library against what the window relies on, all without a display.
#include "cards_and_watch.h"
#include "checks.h"
#include "conversions.h"
#include "probe_support.h"
#include "timing_report.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <cmath>
#include <cstdio>
#include <optional>

using namespace quorvel::probe;

namespace {

constexpr const char *kDescription =
    "Checks a card driver library (libMIRDAX.so, found as the window finds it) against what\n"
    "Quorvel relies on, and watches its interrupt notifications, without a window.\n"
    "\n"
    "Commands:\n"
    "  cards                 one line per card: the device line as the window shows it, then\n"
    "                        the query's result, device ID, name size and last error\n"
    "  watch CARD[:PPIS]...  subscribes to each card (1 PPI unless given) and prints one line\n"
    "                        per notification: time, card, identity and the subscription's line;\n"
    "                        ends after --count, --seconds, Ctrl+C, SIGTERM, SIGHUP or a\n"
    "                        closed pipe, and unsubscribes\n"
    "  check [CHECK...]      runs the checks (all unless named), each in a process of its own,\n"
    "                        and prints PASS, FAIL, WARN or SKIP with a reason for each\n"
    "  report RECORDING      draws the timing of a recording's notifications per subscription\n"
    "                        into the -o file: an SVG picture, or an HTML page with the cards\n"
    "                        and a table of figures; prints each subscription's figures\n"
    "\n"
    "Options end at --, so that a negative card index is not read as one:\n"
    "  quorvel-probe watch -- -1:2\n"
    "\n"
    "Checks:\n"
    "%1"
    "\n"
    "Exit status: 0 done (no check failed); 1 a check failed or the library refused a request;\n"
    "2 a wrong command line, a library that cannot be loaded or a file that cannot be read or\n"
    "written.";

int usageError(const QString &message) {
    PrintError(message.toStdString());
    std::fprintf(stderr, "Try 'quorvel-probe --help' for more information.\n");
    return kExitTrouble;
}

// A number of seconds that the probe can use: at least its 1 ms resolution, at most `most`.
std::optional<std::chrono::milliseconds> secondsValue(const QString &text, double most) {
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    if (!ok || !(seconds >= 0.001 && seconds <= most))
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

QString secondsRule(const char *option, double most) {
    return QStringLiteral("%1 takes a number of seconds from 0.001 to %2")
        .arg(QLatin1String(option), QString::number(most, 'f', 0));
}

} // namespace

int main(int argc, char *argv[]) {
    // An object, not a variable, so that the report command can replace it by the application
    // that it draws with.
    std::optional<QCoreApplication> application(std::in_place, argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-probe"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription).arg(CheckList()));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption jsonOption(QStringLiteral("json"),
                                        QStringLiteral("Prints every report as JSON, one object "
                                                       "per line."));
    const QCommandLineOption countOption(QStringLiteral("count"),
                                         QStringLiteral("watch: ends after <n> notifications."),
                                         QStringLiteral("n"));
    const QCommandLineOption secondsOption(
        QStringLiteral("seconds"),
        QStringLiteral("watch: ends after <s> seconds. check: how long a card is given to "
                       "interrupt (default %1).")
            .arg(kDefaultCheckSeconds),
        QStringLiteral("s"));
    const QCommandLineOption lateWindowOption(
        QStringLiteral("late-window"),
        QStringLiteral("check: how long an ended subscription is watched for a late post, in "
                       "seconds (default %1).")
            .arg(kDefaultLateWindowMs / 1000.0),
        QStringLiteral("s"));
    const QCommandLineOption recordOption(
        QStringLiteral("record"),
        QStringLiteral("watch: writes a recording of the session to <file>."),
        QStringLiteral("file"));
    const QCommandLineOption junitOption(
        QStringLiteral("junit"), QStringLiteral("check: also writes a JUnit XML report to <file>."),
        QStringLiteral("file"));
    const QCommandLineOption tapOption(QStringLiteral("tap"),
                                       QStringLiteral("check: prints the report as TAP version "
                                                      "13."));
    const QCommandLineOption outputOption(
        {QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("report: the picture to write, <file>.svg or <file>.html."),
        QStringLiteral("file"));
    QCommandLineOption childOption(QStringLiteral("run-check"), QString(), QStringLiteral("name"));
    childOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({jsonOption, countOption, secondsOption, lateWindowOption, recordOption,
                       junitOption, tapOption, outputOption, childOption});
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("cards, watch, check or report, and its arguments."),
        QStringLiteral("command [arguments...]"));

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption)) {
        // Named as typed at a shell, not as this process was started.
        QString help = parser.helpText();
        help.replace(QRegularExpression(QStringLiteral("^Usage: \\S+")),
                     QStringLiteral("Usage: quorvel-probe"));
        std::fputs(qPrintable(help), stdout);
        return kExitSuccess;
    }
    if (parser.isSet(versionOption)) {
        std::printf("quorvel-probe %s\n", QUORVEL_VERSION);
        return kExitSuccess;
    }

    // Every option's value is read here, once, before anything runs.
    constexpr double kMostSeconds = 1e6;
    constexpr double kMostLateWindow = 3600;
    std::optional<std::chrono::milliseconds> seconds;
    if (parser.isSet(secondsOption)) {
        seconds = secondsValue(parser.value(secondsOption), kMostSeconds);
        if (!seconds)
            return usageError(secondsRule("--seconds", kMostSeconds) +
                              QStringLiteral(", not '%1'").arg(parser.value(secondsOption)));
    }
    CheckTimes checkTimes;
    checkTimes.wait = seconds.value_or(checkTimes.wait);
    if (parser.isSet(lateWindowOption)) {
        const auto late = secondsValue(parser.value(lateWindowOption), kMostLateWindow);
        if (!late)
            return usageError(secondsRule("--late-window", kMostLateWindow) +
                              QStringLiteral(", not '%1'").arg(parser.value(lateWindowOption)));
        checkTimes.lateWindow = *late;
    }
    std::optional<long long> count;
    if (parser.isSet(countOption)) {
        bool ok = false;
        count = parser.value(countOption).toLongLong(&ok);
        if (!ok || *count < 1)
            return usageError(QStringLiteral("--count takes a number above 0, not '%1'")
                                  .arg(parser.value(countOption)));
    }
    if (parser.isSet(childOption))
        return RunCheckChild(parser.value(childOption), checkTimes);

    QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty())
        return usageError(QStringLiteral("no command given: cards, watch, check or report"));
    const QString command = arguments.takeFirst();
    const bool json = parser.isSet(jsonOption);
    const auto onlyFor = [&](const QCommandLineOption &option, const char *commandName) {
        return parser.isSet(option) && command != QLatin1String(commandName);
    };
    if (onlyFor(countOption, "watch") || onlyFor(recordOption, "watch"))
        return usageError(QStringLiteral("--count and --record are options of watch"));
    if (onlyFor(lateWindowOption, "check"))
        return usageError(QStringLiteral("--late-window is an option of check"));
    if (onlyFor(junitOption, "check") || onlyFor(tapOption, "check"))
        return usageError(QStringLiteral("--junit and --tap are options of check"));
    if (onlyFor(outputOption, "report"))
        return usageError(QStringLiteral("-o is an option of report"));
    if (command == QLatin1String("check") && json && parser.isSet(tapOption))
        return usageError(QStringLiteral("--json and --tap are two forms of one report: give one"));
    // From here on the driver library may be loaded: whatever it prints goes to standard error.
    ProtectOutput();

    if (command == QLatin1String("cards")) {
        if (!arguments.isEmpty())
            return usageError(QStringLiteral("cards takes no arguments"));
        if (parser.isSet(secondsOption))
            return usageError(QStringLiteral("--seconds is an option of watch and check"));
        ExitAfterUnload(RunCards(json));
    }
    if (command == QLatin1String("watch")) {
        WatchOptions options;
        options.json = json;
        options.seconds = seconds;
        options.count = count;
        if (parser.isSet(recordOption))
            options.recordPath = parser.value(recordOption);
        if (arguments.isEmpty())
            return usageError(QStringLiteral("watch needs at least one CARD[:PPIS]"));
        for (const QString &argument : arguments) {
            const auto target = ParseWatchTarget(argument);
            if (!target)
                return usageError(QStringLiteral("'%1' is no CARD[:PPIS]: a card index, then "
                                                 "optionally ':' and a PPI count of 0 to %2")
                                      .arg(argument)
                                      .arg(quorvel::subscriptions::kMaxPpiCount));
            options.targets.push_back(*target);
        }
        ExitAfterUnload(RunWatch(options));
    }
    if (command == QLatin1String("check")) {
        for (const QString &name : arguments) {
            if (!CheckNames().contains(name))
                return usageError(QStringLiteral("no check named '%1'; the checks are: %2")
                                      .arg(name, CheckNames().join(QStringLiteral(", "))));
        }
        const CheckFormat format = parser.isSet(tapOption) ? CheckFormat::Tap
                                   : json                  ? CheckFormat::Json
                                                           : CheckFormat::Plain;
        std::optional<QString> junitPath;
        if (parser.isSet(junitOption))
            junitPath = parser.value(junitOption);
        return RunChecks(arguments.isEmpty() ? CheckNames() : arguments, checkTimes, format,
                         junitPath);
    }
    if (command == QLatin1String("report")) {
        if (arguments.size() != 1)
            return usageError(QStringLiteral("report takes one RECORDING"));
        if (parser.isSet(secondsOption))
            return usageError(QStringLiteral("--seconds is an option of watch and check"));
        if (!parser.isSet(outputOption) || !IsReportOutput(parser.value(outputOption)))
            return usageError(QStringLiteral("report needs -o FILE.svg or -o FILE.html"));
        const ReportOptions options{arguments.first(), parser.value(outputOption), json};
        application.reset();
        return RunReport(options);
    }
    return usageError(
        QStringLiteral("unknown command '%1': cards, watch, check or report").arg(command));
}
