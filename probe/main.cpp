// quorvel-probe: lists a driver library's cards, watches their notifications and checks the
// library against what the window relies on, all without a display.
#include "cards_and_watch.h"
#include "checks.h"
#include "probe_support.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

using namespace quorvel::probe;

namespace {

constexpr const char *kDescription =
    "Checks a card driver library (libMIRDAX.so, found as the window finds it) against what\n"
    "Quorvel relies on, and watches its interrupt notifications, without a window.\n"
    "\n"
    "Commands:\n"
    "  cards                 one line per card: the device line as the window shows it, then\n"
    "                        the query's result, device ID, name size and, for a failed query,\n"
    "                        the last error\n"
    "  watch CARD[:PPIS]...  subscribes to each card (1 PPI unless given) and prints one line\n"
    "                        per notification: time, card, identity and the subscription's line;\n"
    "                        ends after --count, --seconds, Ctrl+C or SIGTERM, and unsubscribes\n"
    "  check [CHECK...]      runs the checks (all unless named), each in a process of its own,\n"
    "                        and prints PASS, FAIL, WARN or SKIP with a reason for each\n"
    "\n"
    "Exit status: 0 done (no check failed); 1 a check failed or the library refused a request;\n"
    "2 a wrong command line, a library that cannot be loaded or a file that cannot be written.";

int usageError(const QString &message) {
    PrintError(message.toStdString());
    std::fprintf(stderr, "Try 'quorvel-probe --help' for more information.\n");
    return kExitTrouble;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-probe"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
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
    const QCommandLineOption recordOption(
        QStringLiteral("record"),
        QStringLiteral("watch: writes a recording of the session to <file>."),
        QStringLiteral("file"));
    QCommandLineOption childOption(QStringLiteral("run-check"), QString(), QStringLiteral("name"));
    childOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({jsonOption, countOption, secondsOption, recordOption, childOption});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("cards, watch or check, and its arguments."),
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

    std::optional<double> seconds;
    if (parser.isSet(secondsOption)) {
        bool ok = false;
        seconds = parser.value(secondsOption).toDouble(&ok);
        if (!ok || !(*seconds > 0) || *seconds > 1e6)
            return usageError(QStringLiteral("--seconds takes a number of seconds above 0, not "
                                             "'%1'")
                                  .arg(parser.value(secondsOption)));
    }
    if (parser.isSet(childOption))
        return RunCheckChild(parser.value(childOption), CheckWait(seconds));

    QStringList arguments = parser.positionalArguments();
    if (arguments.isEmpty())
        return usageError(QStringLiteral("no command given: cards, watch or check"));
    const QString command = arguments.takeFirst();
    const bool json = parser.isSet(jsonOption);
    const auto onlyFor = [&](const QCommandLineOption &option, const char *commandName) {
        return parser.isSet(option) && command != QLatin1String(commandName);
    };
    if (onlyFor(countOption, "watch") || onlyFor(recordOption, "watch"))
        return usageError(QStringLiteral("--count and --record are options of watch"));

    if (command == QLatin1String("cards")) {
        if (!arguments.isEmpty())
            return usageError(QStringLiteral("cards takes no arguments"));
        if (parser.isSet(secondsOption))
            return usageError(QStringLiteral("--seconds is an option of watch and check"));
        return RunCards(json);
    }
    if (command == QLatin1String("watch")) {
        WatchOptions options;
        options.json = json;
        options.seconds = seconds;
        if (parser.isSet(countOption)) {
            bool ok = false;
            const qlonglong count = parser.value(countOption).toLongLong(&ok);
            if (!ok || count < 1)
                return usageError(QStringLiteral("--count takes a number above 0, not '%1'")
                                      .arg(parser.value(countOption)));
            options.count = count;
        }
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
                                      .arg(kMaxWatchPpis));
            options.targets.push_back(*target);
        }
        return RunWatch(options);
    }
    if (command == QLatin1String("check")) {
        for (const QString &name : arguments) {
            if (!CheckNames().contains(name))
                return usageError(QStringLiteral("no check named '%1'; the checks are: %2")
                                      .arg(name, CheckNames().join(QStringLiteral(", "))));
        }
        return RunChecks(arguments.isEmpty() ? CheckNames() : arguments, CheckWait(seconds), json);
    }
    return usageError(QStringLiteral("unknown command '%1': cards, watch or check").arg(command));
}
