// quorvel-probe: lists a driver library's cards, watches their notifications and checks the
// library against what the window relies on, all without a display.
#include "cards_command.h"
#include "check_command.h"
#include "conversions.h"
#include "driver_library.h"
#include "probe_output.h"
#include "result.h"
#include "timing_report.h"
#include "watch_command.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

using namespace quorvel::probe;
using quorvel::Result;

namespace {

// The %1 placeholder takes the list of checks, filled in by the Options constructor before the
// parser sees the text.
constexpr const char *kDescription =
    "Checks a card driver library (libMIRDAX.so, the file --library names or, without it, the\n"
    "one the window would load) against what Quorvel relies on, and watches its interrupt\n"
    "notifications, without a window. check and stress judge the simulated library only when\n"
    "--simulated is given.\n"
    "\n"
    "Commands:\n"
    "  cards                 one line per card: the device line as the window shows it, then\n"
    "                        the query's result, device ID, name size and, for a failed query,\n"
    "                        the last error\n"
    "  watch CARD[:PPIS]...  subscribes to each card (1 PPI unless given) and prints one line\n"
    "                        per notification: time, card, identity and the subscription's line;\n"
    "                        ends after --count, --seconds, Ctrl+C, SIGTERM, SIGHUP or a\n"
    "                        closed pipe, and unsubscribes\n"
    "  check [CHECK...]      runs the checks (all unless named), each in a process of its own,\n"
    "                        and prints PASS, FAIL, WARN or SKIP with a reason for each; a\n"
    "                        FAIL ends with the command that replays it\n"
    "  stress --seconds N [CHECK...]\n"
    "                        runs the checks round after round, each with plans of a fresh\n"
    "                        seed, until N seconds have passed or a check fails\n"
    "  report RECORDING [B]  draws the timing of a recording's notifications per subscription\n"
    "                        into the -o file: an SVG picture, or an HTML page with the cards\n"
    "                        and a table of figures; prints each subscription's figures; with\n"
    "                        a second recording B, draws both on the same axes and prints how\n"
    "                        each figure changed\n"
    "\n"
    "Options end at --, so that a negative card index is not read as one:\n"
    "  quorvel-probe watch -- -1:2\n"
    "\n"
    "Checks:\n"
    "%1"
    "\n"
    "Exit status: 0 done (no check failed); 1 a check failed, the library refused a request or\n"
    "a timing threshold was broken; 2 a wrong command line, a library that cannot be loaded,\n"
    "none to judge or the simulated one unasked, or a file that cannot be read or written.";

// Prints the message and a pointer to --help on standard error. It gives kExitTrouble so that a
// caller can return its result directly, as most refusals below do.
int usageError(const QString &message) {
    PrintError(message.toStdString());
    std::fprintf(stderr, "Try 'quorvel-probe --help' for more information.\n");
    return kExitTrouble;
}

// A number of seconds that the probe can use: at least its 1 ms resolution, at most `most`.
std::optional<std::chrono::milliseconds> secondsValue(const QString &text, double most) {
    bool ok = false;
    const double seconds = text.toDouble(&ok);
    // The negated range test also refuses NaN, which fails both comparisons. Example: 1.5 gives
    // 1500 ms, 0.0004 is refused, and 0.0015 rounds to 2 ms.
    if (!ok || !(seconds >= 0.001 && seconds <= most))
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

QString secondsRule(const char *option, double most) {
    // The bound is printed with no decimals, so 1e6 reads as 1000000 and 3600 as 3600.
    return QStringLiteral("%1 takes a number of seconds from 0.001 to %2")
        .arg(QLatin1String(option), QString::number(most, 'f', 0));
}

// Every option of the probe, added to one parser.
struct Options {
    Options();
    QCommandLineParser parser;
    // Members are built in declaration order, so parser must stay first: help and version are
    // created by calls on it.
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption json{QStringLiteral("json"),
                                  QStringLiteral("Prints every report as JSON, one object per "
                                                 "line.")};
    const QCommandLineOption count{QStringLiteral("count"),
                                   QStringLiteral("watch: ends after <n> notifications."),
                                   QStringLiteral("n")};
    const QCommandLineOption seconds{
        QStringLiteral("seconds"),
        QStringLiteral("watch: ends after <s> seconds. check: how long a card is given to "
                       "interrupt (default %1). stress: how long it runs.")
            .arg(kDefaultCheckSeconds),
        QStringLiteral("s")};
    const QCommandLineOption lateWindow{
        QStringLiteral("late-window"),
        QStringLiteral("check: how long an ended subscription is watched for a late post, in "
                       "seconds (default %1).")
            .arg(kDefaultLateWindowMs / 1000.0),
        QStringLiteral("s")};
    const QCommandLineOption record{
        QStringLiteral("record"),
        QStringLiteral("watch: writes a recording of the session to <file>."),
        QStringLiteral("file")};
    const QCommandLineOption junit{
        QStringLiteral("junit"), QStringLiteral("check: also writes a JUnit XML report to <file>."),
        QStringLiteral("file")};
    const QCommandLineOption tap{QStringLiteral("tap"),
                                 QStringLiteral("check: prints the report as TAP version 13.")};
    const QCommandLineOption output{
        {QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("report: the picture to write, <file>.svg or <file>.html."),
        QStringLiteral("file")};
    const QCommandLineOption library{
        QStringLiteral("library"),
        QStringLiteral("check, stress, cards, watch: the driver library file to load, in place of "
                       "libMIRDAX.so as the window finds it."),
        QStringLiteral("path")};
    const QCommandLineOption simulated{
        QStringLiteral("simulated"),
        QStringLiteral("check, stress: judges the simulated library when it is the one found.")};
    const QCommandLineOption seed{
        QStringLiteral("seed"),
        QStringLiteral("check, stress: the seed of the checks' plans, to repeat a run (default: a "
                       "fresh one, printed)."),
        QStringLiteral("n")};
    const QCommandLineOption plan{
        QStringLiteral("plan"),
        QStringLiteral("check: runs the steps of <file>, a shortest failing sequence that a FAIL "
                       "wrote, in place of a drawn plan; the check is the one the file names."),
        QStringLiteral("file")};
    const QCommandLineOption failOn{
        QStringLiteral("fail-on"),
        QStringLiteral("check: makes these verdicts failures, for a rig whose cards must "
                       "interrupt: skip, warn or skip,warn."),
        QStringLiteral("verdicts")};
    const QCommandLineOption suiteName{
        QStringLiteral("suite-name"),
        QStringLiteral("check: the JUnit report's suite name (default: the library's path)."),
        QStringLiteral("name")};
    const QCommandLineOption duration{
        QStringLiteral("duration"),
        QStringLiteral("watch: ends after <time>: a number with s, m or h, as 90s, 30m or 8h."),
        QStringLiteral("time")};
    const QCommandLineOption keepAroundStall{
        QStringLiteral("keep-around-stall"),
        QStringLiteral("watch: with --record and --max-gap, records only the <s> seconds before "
                       "and after each gap above it."),
        QStringLiteral("s")};
    const QCommandLineOption summary{
        QStringLiteral("summary"),
        QStringLiteral("watch: at the end, prints each subscription's timing figures (also with "
                       "any threshold below).")};
    const QCommandLineOption expectPeriod{
        QStringLiteral("expect-period"),
        QStringLiteral("watch, report: fails a subscription whose period (median gap) is not "
                       "<ms>[±tol] (+- for ±; without a tolerance, 1 %)."),
        QStringLiteral("ms")};
    const QCommandLineOption expectRate{
        QStringLiteral("expect-rate"),
        QStringLiteral("watch, report: fails a subscription whose rate is not <hz>[±percent] "
                       "(without a tolerance, 1 %)."),
        QStringLiteral("hz")};
    const QCommandLineOption maxGap{
        QStringLiteral("max-gap"),
        QStringLiteral("watch, report: fails a subscription with a gap above <ms>."),
        QStringLiteral("ms")};
    const QCommandLineOption maxMissed{
        QStringLiteral("max-missed"),
        QStringLiteral("watch, report: fails a subscription that missed more than <n> "
                       "interrupts, as its notifications' lParam counts them."),
        QStringLiteral("n")};
    // Unlike the others it is not const, because the constructor sets its flags to hide it from
    // help. It marks a process started to run the named check.
    QCommandLineOption child{QStringLiteral("run-check"), QString(), QStringLiteral("name")};
};

Options::Options() {
    parser.setApplicationDescription(QString::fromLatin1(kDescription).arg(CheckList()));
    // In this mode a single-dash word such as -json is read as --json rather than as a cluster of
    // one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    child.setFlags(QCommandLineOption::HiddenFromHelp);
    // An option must be listed here to be parsed at all; one left out would make parse fail on it
    // as unknown.
    parser.addOptions(
        {json,     count,           seconds,   lateWindow,   record,     junit,  tap,
         output,   library,         simulated, seed,         plan,       failOn, suiteName,
         duration, keepAroundStall, summary,   expectPeriod, expectRate, maxGap, maxMissed,
         child});
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("cards, watch, check, stress or report, and its arguments."),
        QStringLiteral("command [arguments...]"));
}

// What the command line asks for, every value read and checked.
struct Request {
    QString command;
    QStringList arguments;
    bool json = false;
    // Set by --seconds or --duration, never both. It is watch's end, a check's wait per card, or
    // stress's whole budget.
    std::optional<std::chrono::milliseconds> seconds;
    // Carried to check, to stress and to a check child process.
    CheckTimes checkTimes;
    std::optional<long long> count;
    // Its path is absolute when --library is given, else empty.
    LibraryChoice library;
    std::optional<uint64_t> seed;
    bool failOnSkip = false;
    bool failOnWarn = false;
    TimingThresholds thresholds;
};

// A seed as the probe prints it: a 64-bit number in decimal.
std::optional<uint64_t> seedValue(const QString &text) {
    // The pattern refuses signs, spaces and any other text besides up to 20 digits. A 20-digit
    // value above the 64-bit maximum fails the conversion instead.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,20}$"));
    bool ok = false;
    const uint64_t seed = text.toULongLong(&ok, 10);
    if (!ok || !digits.match(text).hasMatch())
        return std::nullopt;
    return seed;
}

// A value that the probe cannot use, and why.
Result<> refusal(const QString &message) {
    return {.error = message.toStdString()};
}

// Reads the timing thresholds of watch and report; on a value the probe cannot use, says why.
Result<> readThresholds(const Options &options, TimingThresholds &thresholds) {
    const QCommandLineParser &parser = options.parser;
    // Both describe the same quantity, so giving both is refused before either is parsed.
    if (parser.isSet(options.expectPeriod) && parser.isSet(options.expectRate))
        return refusal(QStringLiteral("--expect-period and --expect-rate say one thing: give one"));
    if (parser.isSet(options.expectPeriod) &&
        !ParseExpectedPeriod(parser.value(options.expectPeriod).toStdString(), thresholds))
        return refusal(
            QStringLiteral("--expect-period takes milliseconds above 0 and optionally ±, then "
                           "a smaller tolerance in milliseconds, not '%1'")
                .arg(parser.value(options.expectPeriod)));
    if (parser.isSet(options.expectRate) &&
        !ParseExpectedRate(parser.value(options.expectRate).toStdString(), thresholds))
        return refusal(
            QStringLiteral("--expect-rate takes notifications per second above 0 and "
                           "optionally ±, then a tolerance in percent below 100, not '%1'")
                .arg(parser.value(options.expectRate)));
    if (parser.isSet(options.maxGap)) {
        bool ok = false;
        const double ms = parser.value(options.maxGap).toDouble(&ok);
        // The negated test refuses NaN too. Example: 2.5 gives a maxGapUs of 2500.
        if (!ok || !(ms > 0 && ms <= 1e9))
            return refusal(QStringLiteral("--max-gap takes milliseconds above 0, not '%1'")
                               .arg(parser.value(options.maxGap)));
        thresholds.maxGapUs = std::llround(ms * 1000);
    }
    if (parser.isSet(options.maxMissed)) {
        bool ok = false;
        thresholds.maxMissed = parser.value(options.maxMissed).toULongLong(&ok);
        // A leading plus is refused here, in addition to whatever the conversion itself rejects.
        if (!ok || parser.value(options.maxMissed).startsWith('+'))
            return refusal(QStringLiteral("--max-missed takes a number of interrupts, not '%1'")
                               .arg(parser.value(options.maxMissed)));
    }
    return {};
}

// Reads every option's value, once, before anything runs; on a value the probe cannot use, says
// why.
Result<Request> readRequest(const Options &options) {
    const QCommandLineParser &parser = options.parser;
    const auto refuse = [](const QString &message) {
        return Result<Request>{.error = message.toStdString()};
    };
    // 1e6 seconds is the upper bound for --seconds and --duration; 3600 is the bound for
    // --late-window.
    constexpr double kMostSeconds = 1e6;
    constexpr double kMostLateWindow = 3600;
    Request request;
    if (parser.isSet(options.seconds)) {
        request.seconds = secondsValue(parser.value(options.seconds), kMostSeconds);
        if (!request.seconds)
            return refuse(secondsRule("--seconds", kMostSeconds) +
                          QStringLiteral(", not '%1'").arg(parser.value(options.seconds)));
        // A check's wait per card follows --seconds; stressCommand later overrides it.
        request.checkTimes.wait = *request.seconds;
    }
    if (parser.isSet(options.duration)) {
        // A soak's length as people give it; the same range as --seconds.
        const QString text = parser.value(options.duration);
        // The unit is the last character: 90s is 90 seconds, 30m is 1800, 8h is 28800 and 1.5h is
        // 5400. Each is printed with three decimals and passed through secondsValue for the same
        // range check as --seconds. A text with no unit, such as 90, leaves ok false and is
        // refused.
        const double unit = text.endsWith('h') ? 3600 : text.endsWith('m') ? 60 : 1;
        const bool hasUnit = text.endsWith('h') || text.endsWith('m') || text.endsWith('s');
        bool ok = false;
        const double seconds = hasUnit ? text.chopped(1).toDouble(&ok) * unit : 0;
        request.seconds =
            ok ? secondsValue(QString::number(seconds, 'f', 3), kMostSeconds) : std::nullopt;
        // --duration and --seconds both set request.seconds, so giving both is refused.
        if (!request.seconds || parser.isSet(options.seconds))
            return refuse(QStringLiteral("--duration takes a time with its unit, as 90s, 30m or "
                                         "8h, from 0.001 s to 1000000 s, and stands instead of "
                                         "--seconds, not '%1'")
                              .arg(text));
    }
    if (parser.isSet(options.lateWindow)) {
        const auto late = secondsValue(parser.value(options.lateWindow), kMostLateWindow);
        if (!late)
            return refuse(secondsRule("--late-window", kMostLateWindow) +
                          QStringLiteral(", not '%1'").arg(parser.value(options.lateWindow)));
        request.checkTimes.lateWindow = *late;
        // Records that the window was given, apart from its value, so an explicit value can be
        // told from the default.
        request.checkTimes.lateWindowGiven = true;
    }
    if (parser.isSet(options.count)) {
        bool ok = false;
        request.count = parser.value(options.count).toLongLong(&ok);
        // Values below 1, including 0 and negatives, are refused.
        if (!ok || *request.count < 1)
            return refuse(QStringLiteral("--count takes a number above 0, not '%1'")
                              .arg(parser.value(options.count)));
    }
    if (parser.isSet(options.seed)) {
        request.seed = seedValue(parser.value(options.seed));
        if (!request.seed)
            return refuse(QStringLiteral("--seed takes a decimal number from 0 to %1, not '%2'")
                              .arg(std::numeric_limits<uint64_t>::max())
                              .arg(parser.value(options.seed)));
    }
    if (parser.isSet(options.library)) {
        const QString path = parser.value(options.library);
        if (path.isEmpty())
            return refuse(QStringLiteral("--library takes the path of a library file"));
        // A path with a folder in it, so that the loader loads that file and searches nowhere.
        request.library.path = QFileInfo(path).absoluteFilePath();
    }
    request.library.simulated = parser.isSet(options.simulated);
    // The seed is copied into checkTimes as well, since a check child is given only checkTimes.
    request.checkTimes.seed = request.seed;
    if (parser.isSet(options.plan))
        request.checkTimes.planFile = QFileInfo(parser.value(options.plan)).absoluteFilePath();
    // A check child returns here, before the positional arguments and the per-command option
    // checks are read.
    if (parser.isSet(options.child))
        return {.value = request};

    request.arguments = parser.positionalArguments();
    if (request.arguments.isEmpty())
        return refuse(QStringLiteral("no command given: cards, watch, check, stress or report"));
    request.command = request.arguments.takeFirst();
    request.json = parser.isSet(options.json);
    // True when the option is set for a command other than the one it belongs to.
    const auto onlyFor = [&](const QCommandLineOption &option, const char *command) {
        return parser.isSet(option) && request.command != QLatin1String(command);
    };
    if (onlyFor(options.count, "watch") || onlyFor(options.record, "watch") ||
        onlyFor(options.summary, "watch") || onlyFor(options.keepAroundStall, "watch") ||
        onlyFor(options.duration, "watch"))
        return refuse(QStringLiteral("--count, --record, --duration, --summary and "
                                     "--keep-around-stall are options of watch"));
    const bool checking =
        request.command == QLatin1String("check") || request.command == QLatin1String("stress");
    // --late-window belongs to two commands, so it is tested by hand rather than with onlyFor.
    if (parser.isSet(options.lateWindow) && !checking)
        return refuse(QStringLiteral("--late-window is an option of check and stress"));
    if (onlyFor(options.junit, "check") || onlyFor(options.tap, "check"))
        return refuse(QStringLiteral("--junit and --tap are options of check"));
    if (onlyFor(options.output, "report"))
        return refuse(QStringLiteral("-o is an option of report"));
    const bool judges =
        request.command == QLatin1String("check") || request.command == QLatin1String("stress");
    // --seconds belongs to three commands, so it too is tested without onlyFor.
    if (parser.isSet(options.seconds) && !judges && request.command != QLatin1String("watch"))
        return refuse(QStringLiteral("--seconds is an option of watch, check and stress"));
    if (parser.isSet(options.library) && !judges && request.command != QLatin1String("watch") &&
        request.command != QLatin1String("cards"))
        return refuse(QStringLiteral("--library is an option of check, stress, cards and watch"));
    if ((parser.isSet(options.seed) || parser.isSet(options.simulated) ||
         parser.isSet(options.plan)) &&
        !judges)
        return refuse(
            QStringLiteral("--seed, --plan and --simulated are options of check and stress"));
    if ((onlyFor(options.failOn, "check") || onlyFor(options.suiteName, "check")))
        return refuse(QStringLiteral("--fail-on and --suite-name are options of check"));
    if (parser.isSet(options.failOn)) {
        // Each comma-separated word is tested on its own. skip,warn sets both flags, a repeat is
        // harmless, and an empty part as in skip, is refused.
        for (const QString &verdict : parser.value(options.failOn).split(',')) {
            if (verdict == QLatin1String("skip"))
                request.failOnSkip = true;
            else if (verdict == QLatin1String("warn"))
                request.failOnWarn = true;
            else
                return refuse(QStringLiteral("--fail-on takes skip, warn or skip,warn, not '%1'")
                                  .arg(parser.value(options.failOn)));
        }
    }
    // stress has no default length, so a run without --seconds or --duration is refused.
    // stressCommand relies on this when it dereferences request.seconds.
    if (request.command == QLatin1String("stress") && !request.seconds)
        return refuse(QStringLiteral("stress needs --seconds, the time it may take"));
    // Thresholds are read for every command, so a malformed value is reported before the command
    // check that follows.
    if (const Result<> thresholds = readThresholds(options, request.thresholds); !thresholds.ok())
        return {.error = thresholds.error};
    if (request.thresholds.any() && request.command != QLatin1String("watch") &&
        request.command != QLatin1String("report"))
        return refuse(QStringLiteral("--expect-period, --expect-rate, --max-gap and --max-missed "
                                     "are options of watch and report"));
    if (request.json && parser.isSet(options.tap))
        return refuse(QStringLiteral("--json and --tap are two forms of one report: give one"));
    return {.value = request};
}

int cardsCommand(const Request &request) {
    if (!request.arguments.isEmpty())
        return usageError(QStringLiteral("cards takes no arguments"));
    ExitAfterUnload(RunCards(request.json));
}

int watchCommand(const Options &options, const Request &request) {
    WatchOptions watch;
    watch.json = request.json;
    watch.seconds = request.seconds;
    watch.count = request.count;
    watch.thresholds = request.thresholds;
    // A threshold turns the summary on as well, as the --summary help text says.
    watch.summary = options.parser.isSet(options.summary) || request.thresholds.any();
    if (options.parser.isSet(options.record))
        watch.recordPath = options.parser.value(options.record);
    if (options.parser.isSet(options.keepAroundStall)) {
        constexpr double kMostAround = 3600;
        // Parsed here rather than in readRequest, with its own upper bound of an hour.
        watch.keepAroundStall =
            secondsValue(options.parser.value(options.keepAroundStall), kMostAround);
        if (!watch.keepAroundStall)
            return usageError(
                secondsRule("--keep-around-stall", kMostAround) +
                QStringLiteral(", not '%1'").arg(options.parser.value(options.keepAroundStall)));
        // Tested after the value, so a malformed value is reported before missing --record or
        // --max-gap.
        if (!watch.recordPath || !watch.thresholds.maxGapUs)
            return usageError(QStringLiteral("--keep-around-stall keeps the recording around the "
                                             "gaps above --max-gap: it needs --record and "
                                             "--max-gap"));
    }
    if (request.arguments.isEmpty())
        return usageError(QStringLiteral("watch needs at least one CARD[:PPIS]"));
    for (const QString &argument : request.arguments) {
        // Each argument is a card with an optional PPI count. One that does not parse ends the
        // command with a usage error that names it and the PPI limit.
        const auto target = ParseWatchTarget(argument);
        if (!target)
            return usageError(QStringLiteral("'%1' is no CARD[:PPIS]: a card index, then "
                                             "optionally ':' and a PPI count of 0 to %2")
                                  .arg(argument)
                                  .arg(quorvel::kMaxPpiCount));
        watch.targets.push_back(*target);
    }
    ExitAfterUnload(RunWatch(watch));
}

// The checks that check and stress run: those named, else all of them; with --plan, the one
// check that the plan file names. None after a usage error.
std::optional<QStringList> checksToRun(const Request &request) {
    // Names are checked before the plan file is read, so an unknown name is reported even with
    // --plan.
    for (const QString &name : request.arguments) {
        if (!CheckNames().contains(name)) {
            usageError(QStringLiteral("no check named '%1'; the checks are: %2")
                           .arg(name, CheckNames().join(QStringLiteral(", "))));
            return std::nullopt;
        }
    }
    // Without a plan, no names means every check.
    if (request.checkTimes.planFile.isEmpty())
        return request.arguments.isEmpty() ? CheckNames() : request.arguments;
    QString error;
    const std::optional<QString> planned = PlanFileCheck(request.checkTimes.planFile, error);
    if (!planned) {
        usageError(error);
        return std::nullopt;
    }
    // With a plan, a name may be given only if it is the plan's own check. Example: a plan of
    // check A with argument A runs A, while with argument B it is refused.
    if (!request.arguments.isEmpty() && request.arguments != QStringList{*planned}) {
        usageError(QStringLiteral("the plan %1 is one of the check %2: it replays that check alone")
                       .arg(request.checkTimes.planFile, *planned));
        return std::nullopt;
    }
    return QStringList{*planned};
}

int checkCommand(const Options &options, const Request &request) {
    const std::optional<QStringList> names = checksToRun(request);
    if (!names)
        return kExitTrouble;
    CheckRequest check;
    check.names = *names;
    check.times = request.checkTimes;
    // --tap wins in this choice; readRequest has already refused --tap together with --json.
    check.format = options.parser.isSet(options.tap) ? CheckFormat::Tap
                   : request.json                    ? CheckFormat::Json
                                                     : CheckFormat::Plain;
    if (options.parser.isSet(options.junit))
        check.junitPath = options.parser.value(options.junit);
    // An unset option gives an empty string here.
    check.suiteName = options.parser.value(options.suiteName);
    check.seed = request.seed;
    check.failOnSkip = request.failOnSkip;
    check.failOnWarn = request.failOnWarn;
    // PinLibrary runs only once the checks to run are settled. When it gives no library, the
    // command ends with kExitTrouble.
    const std::optional<LibraryFile> library = PinLibrary(request.library);
    if (!library)
        return kExitTrouble;
    return RunChecks(*library, check);
}

// stress: --seconds is the whole run's budget; each card keeps the check's default wait.
int stressCommand(const Options &options, const Request &request) {
    const std::optional<QStringList> names = checksToRun(request);
    if (!names)
        return kExitTrouble;
    StressRequest stress;
    stress.names = *names;
    // readRequest refused stress without a length, so request.seconds is set here.
    stress.budget = *request.seconds;
    stress.seed = request.seed;
    stress.times = request.checkTimes;
    // Replaces the --seconds value that readRequest copied into checkTimes.wait, since for stress
    // that value is the whole budget.
    stress.times.wait = std::chrono::milliseconds(kDefaultCheckSeconds * 1000);
    stress.format = options.parser.isSet(options.tap) ? CheckFormat::Tap
                    : request.json                    ? CheckFormat::Json
                                                      : CheckFormat::Plain;
    const std::optional<LibraryFile> library = PinLibrary(request.library);
    if (!library)
        return kExitTrouble;
    return RunStress(*library, stress);
}

int reportCommand(const Options &options, const Request &request,
                  std::optional<QCoreApplication> &application) {
    // One recording is drawn alone. A second one, taken below with value(1), is compared against
    // the first; value(1) gives an empty string when there is no second.
    if (request.arguments.size() != 1 && request.arguments.size() != 2)
        return usageError(QStringLiteral("report takes one RECORDING, or two to compare"));
    const QString output = options.parser.value(options.output);
    if (!options.parser.isSet(options.output) || !IsReportOutput(output))
        return usageError(QStringLiteral("report needs -o FILE.svg or -o FILE.html"));
    const ReportOptions report{request.arguments.first(), request.arguments.value(1), output,
                               request.json, request.thresholds};
    // The report draws text, for which it makes an application of its own.
    application.reset();
    return RunReport(report);
}

} // namespace

int main(int argc, char *argv[]) {
    // An object, not a variable, so that the report command can replace it by the application
    // that it draws with.
    std::optional<QCoreApplication> application(std::in_place, argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-probe"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));

    Options options;
    // Parses QCoreApplication::arguments(), so the application must already exist. An unknown
    // option or a missing value ends as a usage error.
    if (!options.parser.parse(QCoreApplication::arguments()))
        return usageError(options.parser.errorText());
    if (options.parser.isSet(options.help)) {
        // Named as typed at a shell, not as this process was started.
        QString help = options.parser.helpText();
        // The anchor matches only the start of the text, so just the first line's program name is
        // replaced. Example: Usage: ./build/quorvel-probe becomes Usage: quorvel-probe.
        help.replace(QRegularExpression(QStringLiteral("^Usage: \\S+")),
                     QStringLiteral("Usage: quorvel-probe"));
        std::fputs(qPrintable(help), stdout);
        return kExitSuccess;
    }
    if (options.parser.isSet(options.version)) {
        std::printf("quorvel-probe %s\n", QUORVEL_VERSION);
        return kExitSuccess;
    }
    // Every option is checked before any library is chosen or loaded, so a refused command line
    // never touches the library.
    const Result<Request> given = readRequest(options);
    if (!given.ok())
        return usageError(QString::fromStdString(given.error));
    const Request &request = given.value;
    if (!request.library.path.isEmpty())
        ChooseDriverLibrary(QFile::encodeName(request.library.path).toStdString());
    // The child branch returns before ProtectOutput, which only the commands below reach.
    if (options.parser.isSet(options.child))
        return RunCheckChild(options.parser.value(options.child), request.checkTimes);

    // From here on the driver library may be loaded: whatever it prints goes to standard error.
    ProtectOutput();
    const QString &command = request.command;
    if (command == QLatin1String("cards"))
        return cardsCommand(request);
    if (command == QLatin1String("watch"))
        return watchCommand(options, request);
    if (command == QLatin1String("check"))
        return checkCommand(options, request);
    if (command == QLatin1String("stress"))
        return stressCommand(options, request);
    if (command == QLatin1String("report"))
        return reportCommand(options, request, application);
    // Reached only when the command matches none of the five names.
    return usageError(
        QStringLiteral("unknown command '%1': cards, watch, check, stress or report").arg(command));
}
