#include "check_command.h"

#include "check_reports.h"
#include "lab.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace quorvel::probe {

using namespace lab;

namespace {

std::string outcomeLine(const CheckOutcome &outcome, bool json) {
    if (json) {
        QJsonObject line{{"check", outcome.name},
                         {"verdict", outcome.verdict},
                         {"reason", outcome.reason},
                         {"figures", outcome.figures}};
        for (auto field = outcome.exploration.begin(); field != outcome.exploration.end(); ++field)
            line.insert(field.key(), field.value());
        return JsonText(line);
    }
    QStringList figures;
    for (const auto &[name, value] : FlatFigures(outcome.figures))
        figures << name + '=' + value;
    QString line = QStringLiteral("%1 %2 %3")
                       .arg(outcome.verdict, outcome.name.leftJustified(17), outcome.reason);
    if (!figures.isEmpty())
        line += QStringLiteral(" [") + figures.join(' ') + ']';
    const QJsonArray shrunk = outcome.exploration.value("shrunk").toArray();
    if (!shrunk.isEmpty())
        line += QStringLiteral("\n    the shortest failing sequence found:");
    for (const QJsonValue &shrunkStep : shrunk)
        line += QStringLiteral("\n      ") + shrunkStep.toString();
    return line.toStdString();
}

// How long a check may take: its waits are bounded by a few times the card wait and the late
// window.
milliseconds checkLimit(const CheckTimes &times) {
    return 3 * times.wait + 2 * times.lateWindow + milliseconds(5000);
}

// How long the process may take to end once its verdict is out: the end of its subscriptions
// and the library's unload, as the window's close.
constexpr milliseconds kUnloadLimit{2000};

QString secondsText(milliseconds duration) {
    return QString::number(double(duration.count()) / 1000, 'f', 3);
}

// A key that only this parent and its one child know.
std::string freshKey() {
    std::random_device random;
    std::string key;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        key += part;
    }
    return key;
}

// The processes whose parent is this one, read from /proc.
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...", the name being any text.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == self)
            children.push_back(pid);
    }
    return children;
}

// Ends whatever a check's process left behind: its process group, and the processes that left
// the group, which come to this process as their subreaper when their parents end.
void endLeftovers(pid_t group) {
    if (group > 0)
        kill(-group, SIGKILL);
    for (int round = 0; round < 100; ++round) {
        const std::vector<pid_t> children = childProcesses();
        if (children.empty())
            return;
        for (const pid_t child : children) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
        }
        for (const pid_t child : children)
            waitpid(child, nullptr, 0);
    }
}

// Signals that a check's process sends its parent, the probe: noted as the library's, not obeyed.
// Another sender's signal, a user's Ctrl+C or kill, acts as it always does.
std::atomic<pid_t> checkGroup{0};
std::atomic<int> signalFromCheck{0};

void onParentSignal(int signal, siginfo_t *info, void *) {
    const pid_t group = checkGroup.load();
    if (info && info->si_code <= 0 && group > 0 && getpgid(info->si_pid) == group) {
        signalFromCheck.store(signal);
        return;
    }
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void guardParentSignals() {
    struct sigaction action {};
    action.sa_sigaction = onParentSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM})
        sigaction(signal, &action, nullptr);
}

// The simulated library's trace of each check, gathered into the one file that was asked for.
class CheckTraces {
public:
    CheckTraces() : path_(qEnvironmentVariable("QUORVEL_SIM_TRACE")) {
        if (!path_.isEmpty())
            QFile(path_).open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    // The environment of the next check's process: a trace file of its own.
    QProcessEnvironment environmentFor() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!path_.isEmpty() && own_.isValid())
            environment.insert(QStringLiteral("QUORVEL_SIM_TRACE"),
                               own_.filePath(QStringLiteral("check.trace")));
        return environment;
    }
    // Adds the check's trace behind a line that names it.
    void keep(const QString &name) {
        if (path_.isEmpty() || !own_.isValid())
            return;
        QFile part(own_.filePath(QStringLiteral("check.trace")));
        QFile whole(path_);
        if (!whole.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        whole.write("== check " + name.toUtf8() + " ==\n");
        if (part.open(QIODevice::ReadOnly))
            whole.write(part.readAll());
        part.remove();
    }

private:
    QString path_;
    QTemporaryDir own_;
};

// A line of the check's report channel that the probe did not write, as a reason shows it.
QString foreignText(const QByteArray &line) {
    QString text;
    for (const char c : line.left(60))
        text += c >= 0x20 && c < 0x7F ? QChar::fromLatin1(c) : QChar('?');
    return text;
}

void addFailure(CheckOutcome &outcome, const QString &reason) {
    if (outcome.verdict == QLatin1String("FAIL")) {
        outcome.reason = reason + QStringLiteral("; ") + outcome.reason;
    } else {
        outcome.verdict = QStringLiteral("FAIL");
        outcome.reason = reason;
    }
}

QString endText(const QProcess &child) {
    if (child.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("the process died of signal %1 (%2)")
            .arg(child.exitCode())
            .arg(QString::fromLocal8Bit(strsignal(child.exitCode())));
    return QStringLiteral("the process ended with status %1").arg(child.exitCode());
}

// Runs one check in a process of its own. None when the library cannot be loaded: `loadError`
// says why.
// Takes a line of a check's process that tells what it explored (kinds seed, finding, rules,
// plan, shrunk) into `exploration`; false for a line of another kind.
bool TakeExplorationLine(const QByteArray &kind, const QByteArray &text, QJsonObject &exploration) {
    if (kind == "seed") {
        exploration.insert("seed", QString::fromUtf8(text));
    } else if (kind == "finding") {
        QJsonArray findings = exploration.value("findings").toArray();
        findings.append(QString::fromUtf8(text));
        exploration.insert("findings", findings);
    } else if (kind == "rules") {
        exploration.insert("rules", QJsonDocument::fromJson(text).object());
    } else if (kind == "shrunk" || kind == "plan") {
        const QString key = QString::fromLatin1(kind);
        QJsonArray steps = exploration.value(key).toArray();
        steps.append(QString::fromUtf8(text));
        exploration.insert(key, steps);
    } else {
        return false;
    }
    return true;
}

// What a check's process has said on its report channel so far: only the lines that carry its
// key count; any other line is counted as foreign.
class ReportChannel {
public:
    explicit ReportChannel(const std::string &key)
        : prefix_(QByteArray::fromStdString(key) + ' ') {}

    // Takes what the process wrote since the last call; a line is taken once it is whole.
    void take(const QByteArray &written) {
        pending_ += written;
        qsizetype start = 0;
        for (qsizetype end; (end = pending_.indexOf('\n', start)) >= 0; start = end + 1)
            takeLine(pending_.sliced(start, end - start));
        pending_.remove(0, start);
    }

    // The verdict's fields, once the result has come.
    CheckOutcome result;
    bool done = false;
    QString lastStep;
    std::optional<std::string> loadError;
    qsizetype foreignLines = 0;
    QByteArray firstForeign;
    // When the first step after the verdict came: the start of the library's unload.
    std::optional<Clock::time_point> unloadStart;
    // What the check explored: its seed, every finding, the rules it exercised, the shortest
    // failing sequence.
    QJsonObject exploration;
    // The time a check asked for beyond its limit: a plan of slow cards, or shrinking a failing
    // one.
    milliseconds allowance{0};

private:
    void takeLine(const QByteArray &line) {
        if (!line.startsWith(prefix_)) {
            if (foreignLines++ == 0)
                firstForeign = line;
            return;
        }
        const QByteArray body = line.mid(prefix_.size());
        const qsizetype blank = body.indexOf(' ');
        const QByteArray kind = body.left(blank);
        const QByteArray text = blank < 0 ? QByteArray() : body.mid(blank + 1);
        if (kind == "step") {
            lastStep = QString::fromUtf8(text);
            if (done && !unloadStart)
                unloadStart = Clock::now();
        } else if (kind == "load") {
            loadError = text.toStdString();
        } else if (kind == "allowance") {
            allowance = std::min(allowance + milliseconds(std::max(0LL, text.toLongLong())),
                                 kMostAllowance);
        } else if (TakeExplorationLine(kind, text, exploration)) {
        } else if (kind == "result" && !done) {
            const QJsonObject fields = QJsonDocument::fromJson(text).object();
            result.verdict = fields.value("verdict").toString();
            result.reason = fields.value("reason").toString();
            result.figures = fields.value("figures").toObject();
            done = true;
        }
    }

    static constexpr milliseconds kMostAllowance{90000};
    const QByteArray prefix_;
    QByteArray pending_;
};

// Starts the process of one check in a process group of its own and hands it its key; false,
// with `error` set, when it cannot start.
bool startCheckProcess(QProcess &child, const QString &name, const CheckTimes &times,
                       const CheckTraces &traces, const std::string &key, std::string &error) {
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setProcessEnvironment(traces.environmentFor());
    // A group of its own, so that whatever it starts can be ended with it.
    child.setChildProcessModifier([] { setpgid(0, 0); });
    QStringList arguments{QStringLiteral("--run-check"), name,
                          QStringLiteral("--seconds"),   secondsText(times.wait),
                          QStringLiteral("--seed"),      QString::number(*times.seed)};
    if (times.lateWindowGiven)
        arguments << QStringLiteral("--late-window") << secondsText(times.lateWindow);
    if (!times.planFile.isEmpty())
        arguments << QStringLiteral("--plan") << QFileInfo(times.planFile).absoluteFilePath();
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForStarted(10000)) {
        error = "cannot start a check process: " + child.errorString().toStdString();
        return false;
    }
    child.write(QByteArray::fromStdString(key + '\n'));
    child.closeWriteChannel();
    return true;
}

// Reads the report channel until the verdict, then until the process has ended or overstayed
// its unload; a process that gives no verdict within `limit` is left running.
void followCheckProcess(QProcess &child, ReportChannel &channel, milliseconds limit) {
    const auto verdictDeadline = Clock::now() + limit;
    std::optional<Clock::time_point> endDeadline;
    for (;;) {
        channel.take(child.readAllStandardOutput());
        if (channel.loadError)
            return;
        if (channel.done && !endDeadline)
            endDeadline = Clock::now() + kUnloadLimit;
        const auto deadline = endDeadline.value_or(verdictDeadline + channel.allowance);
        if (child.state() == QProcess::NotRunning) {
            channel.take(child.readAllStandardOutput());
            return;
        }
        if (Clock::now() >= deadline)
            return;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        const int slice = static_cast<int>(std::clamp<long long>(left.count(), 1, 100));
        if (!child.waitForReadyRead(slice))
            child.waitForFinished(std::min(slice, 10));
    }
}

// How the process's end weighs on the verdict: no verdict at all, an unload that hung or failed
// for a check that judges it, foreign lines on the channel.
void judgeEnd(const CheckEntry &check, const ReportChannel &channel, const QProcess &child,
              bool ended, Clock::time_point endedAt, milliseconds limit, CheckOutcome &outcome) {
    const QString during =
        channel.lastStep.isEmpty() ? QString() : QStringLiteral(" during %1").arg(channel.lastStep);
    if (!channel.done) {
        outcome.verdict = QStringLiteral("FAIL");
        outcome.reason = ended ? endText(child) + during
                               : QStringLiteral("no verdict within %1 s: hung%2")
                                     .arg(double(limit.count()) / 1000)
                                     .arg(during);
    } else if (check.judgesUnload) {
        if (!ended)
            addFailure(outcome, QStringLiteral("the process did not end within %1 s of its "
                                               "verdict: hung%2")
                                    .arg(double(kUnloadLimit.count()) / 1000)
                                    .arg(during));
        else if (child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0)
            addFailure(outcome, endText(child) + during);
        else if (channel.unloadStart)
            outcome.figures.insert("unload_ms", inMs(endedAt - *channel.unloadStart));
    }
    if (channel.foreignLines)
        addFailure(outcome,
                   QStringLiteral("%1 %2 that the probe did not write reached the check's report "
                                  "channel (\"%3\"): the library writes to descriptors it does "
                                  "not own")
                       .arg(channel.foreignLines)
                       .arg(channel.foreignLines == 1 ? "line" : "lines")
                       .arg(foreignText(channel.firstForeign)));
}

std::optional<CheckOutcome> runCheck(const CheckEntry &check, const CheckTimes &times,
                                     CheckTraces &traces, std::string &loadError) {
    const QString name = QString::fromLatin1(check.name);
    const milliseconds limit = checkLimit(times);
    const std::string key = freshKey();
    QProcess child;
    if (!startCheckProcess(child, name, times, traces, key, loadError))
        return std::nullopt;
    const pid_t group = static_cast<pid_t>(child.processId());
    checkGroup.store(group);
    signalFromCheck.store(0);
    const auto checkStart = Clock::now();
    ReportChannel channel(key);
    followCheckProcess(child, channel, limit);
    const bool ended = child.state() == QProcess::NotRunning;
    const auto endedAt = Clock::now();
    kill(-group, SIGKILL);
    child.waitForFinished(5000);
    endLeftovers(group);
    checkGroup.store(0);
    traces.keep(name);
    if (channel.loadError) {
        loadError = *channel.loadError;
        return std::nullopt;
    }
    CheckOutcome outcome = channel.result;
    outcome.name = name;
    outcome.exploration = channel.exploration;
    judgeEnd(check, channel, child, ended, endedAt, limit, outcome);
    if (const int signal = signalFromCheck.load())
        addFailure(outcome,
                   QStringLiteral("the library sent signal %1 (%2) to the process's parent, "
                                  "the probe: from the window it goes to whatever "
                                  "started Quorvel")
                       .arg(signal)
                       .arg(QString::fromLocal8Bit(sigabbrev_np(signal))));
    if (outcome.verdict == QLatin1String("FAIL"))
        outcome.reason +=
            QStringLiteral("; replay: quorvel-probe check %1 --seed %2").arg(name).arg(*times.seed);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - checkStart).count();
    return outcome;
}

} // namespace

QStringList CheckNames() {
    QStringList names;
    for (const CheckEntry &check : Checks())
        names << QString::fromLatin1(check.name);
    return names;
}

QString CheckList() {
    QString list;
    for (const CheckEntry &check : Checks())
        list += QStringLiteral("  %1 %2\n")
                    .arg(QString::fromLatin1(check.name).leftJustified(19), check.what);
    return list;
}

int RunChecks(const QStringList &names, const CheckTimes &givenTimes, CheckFormat format,
              const std::optional<QString> &junitPath) {
    CheckTimes times = givenTimes;
    if (!times.seed)
        times.seed = (uint64_t{std::random_device()()} << 32) | std::random_device()();
    const bool json = format == CheckFormat::Json;
    const bool tap = format == CheckFormat::Tap;
    const QString started = QDateTime::currentDateTime().toString(Qt::ISODate);
    JUnitFile junit;
    QString junitError;
    if (junitPath && !junit.open(*junitPath, junitError)) {
        PrintError(junitError.toStdString());
        return kExitTrouble;
    }
    std::vector<CheckOutcome> outcomes;
    if (tap && !PrintLine(TapHeader(names.size())))
        return kExitFailure;
    // Processes that a library starts and orphans come to the probe, which ends them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    guardParentSignals();
    CheckTraces traces;
    std::map<QString, int> tally;
    int failed = 0;
    for (const QString &name : names) {
        std::string loadError;
        const std::optional<CheckOutcome> outcome =
            runCheck(*FindCheck(name), times, traces, loadError);
        if (!outcome) {
            PrintError(loadError);
            if (tap)
                PrintLine(TapBailOut(QString::fromStdString(loadError)));
            return kExitTrouble;
        }
        ++tally[outcome->verdict];
        if (outcome->verdict == QLatin1String("FAIL"))
            ++failed;
        outcomes.push_back(*outcome);
        if (!PrintLine(tap ? TapLines(static_cast<int>(outcomes.size()), *outcome)
                           : outcomeLine(*outcome, json)))
            return kExitFailure;
    }
    const auto count = [&](const char *verdict) { return tally[QString::fromLatin1(verdict)]; };
    if (json) {
        PrintLine(JsonText({{"summary", QJsonObject{{"checks", static_cast<qint64>(names.size())},
                                                    {"PASS", count("PASS")},
                                                    {"FAIL", count("FAIL")},
                                                    {"WARN", count("WARN")},
                                                    {"SKIP", count("SKIP")},
                                                    {"seed", QString::number(*times.seed)}}}}));
    } else {
        const QString summary = QStringLiteral("%1 %2: %3 PASS, %4 FAIL, %5 WARN, %6 SKIP; seed %7")
                                    .arg(names.size())
                                    .arg(names.size() == 1 ? "check" : "checks")
                                    .arg(count("PASS"))
                                    .arg(count("FAIL"))
                                    .arg(count("WARN"))
                                    .arg(count("SKIP"))
                                    .arg(*times.seed);
        PrintLine(tap ? TapComment(summary) : summary.toStdString());
    }
    if (junitPath && !junit.write(outcomes, started, junitError)) {
        PrintError(junitError.toStdString());
        return kExitTrouble;
    }
    return failed ? kExitFailure : kExitSuccess;
}

} // namespace quorvel::probe
