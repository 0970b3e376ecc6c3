#include "check_command.h"

#include "check_reports.h"
#include "check_table.h"
#include "driver_functions.h"
#include "probe_output.h"
#include "receivers.h"
#include "sanitizer_reports.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace quorvel::probe {

using namespace lab;
using std::chrono::milliseconds;

namespace {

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

// The process group of the check that runs, 0 between checks, and the last signal it sent.
std::atomic<pid_t> checkGroup{0};
std::atomic<int> signalFromCheck{0};

// Signals that a check's process sends its parent, the probe: noted as the library's, not obeyed.
// Another sender's signal, a user's Ctrl+C or kill, acts as it always does.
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

// A failure that the process's end adds: it comes first, as the gravest finding.
void addFailure(CheckOutcome &outcome, const QString &reason) {
    if (outcome.verdict == Verdict::Fail)
        outcome.reason = reason + QStringLiteral("; ") + outcome.reason;
    else
        outcome.reason = reason;
    outcome.verdict = Verdict::Fail;
    outcome.findings.insert(outcome.findings.begin(), Finding{Verdict::Fail, reason});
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
    // The last step named, why the library cannot be loaded, and the lines that lack the key.
    QString lastStep;
    std::optional<std::string> loadError;
    qsizetype foreignLines = 0;
    QByteArray firstForeign;
    // When the first step after the verdict came: the start of the library's unload.
    std::optional<Clock::time_point> unloadStart;
    // What the process's crash handler saw: where it crashed, on which thread.
    QStringList crash;
    // The time a check asked for beyond its limit: a plan of slow cards, or shrinking a failing
    // one.
    milliseconds allowance{0};
    static constexpr milliseconds kMostAllowance{90000};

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
        } else if (kind == "result" && !done) {
            const QJsonObject fields = QJsonDocument::fromJson(text).object();
            result.verdict =
                VerdictNamed(fields.value("verdict").toString()).value_or(Verdict::Fail);
            result.reason = fields.value("reason").toString();
            result.figures = fields.value("figures").toObject();
            done = true;
        } else if (kind == "finding") {
            result.findings.push_back(findingOf(text));
        } else if (kind == "seed") {
            bool ok = false;
            const uint64_t seed = text.trimmed().toULongLong(&ok);
            if (ok)
                result.seed = seed;
        } else if (kind == "rules") {
            result.rules = QJsonDocument::fromJson(text).object();
        } else if (kind == "plan") {
            result.plan << QString::fromUtf8(text);
        } else if (kind == "shrunk") {
            result.shrunk << QString::fromUtf8(text);
        } else if (kind == "plan-file") {
            result.shrunkPlanFile = QString::fromUtf8(text);
        } else if (kind == "crash") {
            crash << QString::fromUtf8(text);
        }
    }

    // A finding as {"severity": "FAIL", "text": ...}; a bare text is a failure.
    static Finding findingOf(const QByteArray &text) {
        const QJsonObject fields = QJsonDocument::fromJson(text).object();
        if (fields.isEmpty())
            return {Verdict::Fail, QString::fromUtf8(text)};
        return {VerdictNamed(fields.value("severity").toString()).value_or(Verdict::Fail),
                fields.value("text").toString()};
    }

    const QByteArray prefix_;
    QByteArray pending_;
};

// Where the system put the core file of the crashed check process `pid`, as far as the probe can
// tell: core files are the kernel's, kept as its pattern says and only under a core size limit.
QString coreText(pid_t pid) {
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0)
        return QStringLiteral("no core file, as the core size limit is 0 (ulimit -c)");
    QFile file(QStringLiteral("/proc/sys/kernel/core_pattern"));
    const QString pattern = file.open(QIODevice::ReadOnly)
                                ? QString::fromLocal8Bit(file.readAll()).trimmed()
                                : QString();
    if (pattern.isEmpty())
        return QStringLiteral("the core file's place is unknown");
    if (pattern.startsWith('|'))
        return QStringLiteral("a core file, if any, went to %1")
            .arg(pattern.mid(1).section(' ', 0, 0));
    QString path = pattern;
    path.replace(QLatin1String("%p"), QString::number(pid))
        .replace(QLatin1String("%e"), QStringLiteral("quorvel-probe"))
        .replace(QLatin1String("%%"), QStringLiteral("%"));
    return QStringLiteral("a core file, if any, is %1").arg(QDir::current().absoluteFilePath(path));
}

// How the process ended, during what; for a crash, where it happened, as its crash handler saw
// it, and where its core file went.
QString endText(const QProcess &child, const ReportChannel &channel, const QString &during,
                pid_t pid) {
    if (child.exitStatus() != QProcess::CrashExit)
        return QStringLiteral("the process ended with status %1").arg(child.exitCode()) + during;
    QString text = QStringLiteral("the process died of signal %1 (%2)")
                       .arg(child.exitCode())
                       .arg(QString::fromLocal8Bit(strsignal(child.exitCode())));
    for (const QString &where : channel.crash)
        text += ' ' + where;
    return text + during + QStringLiteral("; ") + coreText(pid);
}

// Starts the process of one check in a process group of its own and hands it its key; fails
// when it cannot start.
Result<> startCheckProcess(QProcess &child, const QString &name, const CheckTimes &times,
                           const CheckRun &run, const CheckTraces &traces,
                           const SanitizerReports &sanitizer, const std::string &key) {
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = traces.environmentFor();
    sanitizer.prepare(environment, name);
    child.setProcessEnvironment(environment);
    // A group of its own, so that whatever it starts can be ended with it.
    child.setChildProcessModifier([] { setpgid(0, 0); });
    QStringList arguments{QStringLiteral("--run-check"), name,
                          QStringLiteral("--seconds"),   secondsText(times.wait),
                          QStringLiteral("--library"),   run.library.path,
                          QStringLiteral("--seed"),      QString::number(run.seed)};
    if (times.lateWindowGiven)
        arguments << QStringLiteral("--late-window") << secondsText(times.lateWindow);
    if (!times.planFile.isEmpty())
        arguments << QStringLiteral("--plan") << times.planFile;
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForStarted(10000))
        return {.error = "cannot start a check process: " + child.errorString().toStdString()};
    child.write(QByteArray::fromStdString(key + '\n'));
    child.closeWriteChannel();
    return {};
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
              pid_t pid, bool ended, Clock::time_point endedAt, milliseconds limit,
              CheckOutcome &outcome) {
    const QString during =
        channel.lastStep.isEmpty() ? QString() : QStringLiteral(" during %1").arg(channel.lastStep);
    if (!channel.done) {
        outcome.verdict = Verdict::Fail;
        outcome.reason = ended ? endText(child, channel, during, pid)
                               : QStringLiteral("no verdict within %1 s: hung%2")
                                     .arg(double(limit.count()) / 1000)
                                     .arg(during);
        outcome.findings.insert(outcome.findings.begin(), Finding{Verdict::Fail, outcome.reason});
    } else if (check.judgesUnload) {
        if (!ended)
            addFailure(outcome, QStringLiteral("the process did not end within %1 s of its "
                                               "verdict: hung%2")
                                    .arg(double(kUnloadLimit.count()) / 1000)
                                    .arg(during));
        else if (child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0)
            addFailure(outcome, endText(child, channel, during, pid));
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

Result<CheckOutcome> runCheck(const CheckEntry &check, const CheckTimes &times, const CheckRun &run,
                              CheckTraces &traces, const SanitizerReports &sanitizer) {
    const QString name = QString::fromLatin1(check.name);
    const milliseconds limit = checkLimit(times);
    const std::string key = freshKey();
    QProcess child;
    if (Result<> started = startCheckProcess(child, name, times, run, traces, sanitizer, key);
        !started.ok())
        return {.error = std::move(started.error)};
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
    if (channel.loadError)
        return {.error = *channel.loadError};
    CheckOutcome outcome = channel.result;
    outcome.name = name;
    judgeEnd(check, channel, child, group, ended, endedAt, limit, outcome);
    if (const int signal = signalFromCheck.load())
        addFailure(outcome,
                   QStringLiteral("the library sent signal %1 (%2) to the process's parent, "
                                  "the probe: from the window it goes to whatever "
                                  "started Quorvel")
                       .arg(signal)
                       .arg(QString::fromLocal8Bit(sigabbrev_np(signal))));
    if (const QString reported = sanitizer.reported(name); !reported.isEmpty())
        addFailure(outcome, reported);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - checkStart).count();
    if (!outcome.seed)
        outcome.seed = run.seed;
    return {.value = outcome};
}

// What --fail-on makes of a verdict: a SKIP or WARN asked to fail fails, and says what it was.
void applyFailOn(const CheckRequest &request, CheckOutcome &outcome) {
    if ((outcome.verdict == Verdict::Skip && request.failOnSkip) ||
        (outcome.verdict == Verdict::Warn && request.failOnWarn)) {
        outcome.strictFrom = outcome.verdict;
        outcome.verdict = Verdict::Fail;
    }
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

std::optional<LibraryFile> PinLibrary(const LibraryChoice &choice) {
    QString path = choice.path;
    if (path.isEmpty()) {
        QStringList searched;
        path = LocateDriverLibrary(searched);
        if (path.isEmpty()) {
            PrintError(QStringLiteral("The driver library %1 cannot be loaded: none in %2; name "
                                      "the file to judge with --library PATH")
                           .arg(QLatin1String(driver::kDriverLibraryName),
                                searched.join(QStringLiteral(", ")))
                           .toStdString());
            return std::nullopt;
        }
    }
    const Result<LibraryFile> read = ReadLibraryFile(path);
    if (!read.ok()) {
        PrintError(read.error);
        return std::nullopt;
    }
    const LibraryFile &library = read.value;
    if (library.simulated && !choice.simulated) {
        PrintError(QStringLiteral("%1 is the simulated library that comes with the probe, not a "
                                  "card's library: name the library to judge with --library "
                                  "PATH, or give --simulated to judge the simulated one")
                       .arg(library.path)
                       .toStdString());
        return std::nullopt;
    }
    return library;
}

std::optional<QString> PlanFileCheck(const QString &path, QString &error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("cannot read the plan %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    const QString heading = QString::fromUtf8(file.readLine().trimmed());
    const QString check = heading.mid(qsizetype(std::strlen(kPlanFileHeading)));
    if (!heading.startsWith(QLatin1String(kPlanFileHeading)) || !CheckNames().contains(check)) {
        error = QStringLiteral("%1 is no plan file: its first line names no check, as "
                               "\"%2unsubscribe\" does")
                    .arg(path, QLatin1String(kPlanFileHeading));
        return std::nullopt;
    }
    return check;
}

uint64_t FreshSeed() {
    std::random_device random;
    return (uint64_t{random()} << 32) ^ random();
}

int RunChecks(const LibraryFile &library, const CheckRequest &request) {
    const std::unique_ptr<ReportWriter> writer = MakeReportWriter(request.format);
    CheckRun run;
    run.probeVersion = QCoreApplication::applicationVersion();
    run.started = QDateTime::currentDateTime().toString(Qt::ISODate);
    run.library = library;
    run.suiteName = request.suiteName.isEmpty() ? library.path : request.suiteName;
    run.seed = request.seed.value_or(FreshSeed());
    JUnitFile junit;
    if (const Result<> opened = request.junitPath ? junit.open(*request.junitPath) : Result<>{};
        !opened.ok()) {
        PrintError(opened.error);
        return kExitTrouble;
    }
    const auto print = [](const std::string &text) { return text.empty() || PrintLine(text); };
    if (!print(writer->head(run, request.names.size())))
        return kExitFailure;
    // Processes that a library starts and orphans come to the probe, which ends them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    guardParentSignals();
    CheckTraces traces;
    const SanitizerReports sanitizer;
    bool failed = false;
    for (const QString &name : request.names) {
        Result<CheckOutcome> ran =
            runCheck(*FindCheck(name), request.times, run, traces, sanitizer);
        if (!ran.ok()) {
            PrintError(ran.error);
            print(writer->bailOut(QString::fromStdString(ran.error)));
            return kExitTrouble;
        }
        CheckOutcome &outcome = ran.value;
        applyFailOn(request, outcome);
        if (outcome.verdict == Verdict::Fail) {
            failed = true;
            outcome.replay = ReplayCommand(run, name, request.times.planFile);
            if (!outcome.shrunkPlanFile.isEmpty())
                outcome.shrunk << QStringLiteral("replay: ") +
                                      ReplayCommand(run, name, outcome.shrunkPlanFile);
        }
        run.checks.push_back(outcome);
        if (!print(writer->check(run)))
            return kExitFailure;
    }
    print(writer->tail(run));
    if (const Result<> written = request.junitPath ? junit.write(run) : Result<>{}; !written.ok()) {
        PrintError(written.error);
        return kExitTrouble;
    }
    return failed ? kExitFailure : kExitSuccess;
}

} // namespace quorvel::probe
