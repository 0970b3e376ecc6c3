#pragma once

// The report of a check run, one model, and the four forms it is written in: plain lines, JSON
// lines, TAP version 13 for test harnesses such as prove, and JUnit XML for build servers. No
// writer reads another's text; each takes the model alone, whatever ran the checks.

#include "library_file.h"
#include "result.h"

#include <QJsonObject>
#include <QList>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::probe {

// What a check, or one finding of it, comes to; the same in the check's process and the parent.
enum class Verdict { Pass, Warn, Skip, Fail };

// PASS, WARN, SKIP, FAIL.
const char *VerdictName(Verdict verdict);
std::optional<Verdict> VerdictNamed(const QString &name);

// Set as the last error before a call that should fail: a refusal that leaves it there set none.
inline constexpr uint32_t kErrorSentinel = 0xA5A5A5A5;
// How a figure that holds a last error shows the sentinel.
inline constexpr const char *kLeftUnset = "left unset";

// A duration as a figure gives it: milliseconds, to the microsecond.
double inMs(std::chrono::steady_clock::duration duration);

// How many rules of the contract docs/driver-library.md numbers, from 1.
inline constexpr int kRuleCount = 13;

// One thing a check found wrong, or worth a warning.
struct Finding {
    Verdict severity = Verdict::Fail;
    QString text;
};

// What one check came to.
struct CheckOutcome {
    QString name;
    Verdict verdict = Verdict::Fail;
    QString reason;
    std::vector<Finding> findings; // every one, in the order found; the first gives the reason
    QJsonObject figures;
    double seconds = 0; // how long the check took
    std::optional<uint64_t> seed;
    // The verdict that --fail-on turned into this failure.
    std::optional<Verdict> strictFrom;
    QJsonObject rules;      // rule number -> times exercised
    QStringList plan;       // the steps the seed drew, for the JSON report
    QStringList shrunk;     // the shortest failing sequence, one step a line
    QString shrunkPlanFile; // where that sequence was written for --plan
    QString replay;         // the command that repeats the check, for a failure
};

// One run of `check`: the library judged, the seed, and each check's outcome in order.
struct CheckRun {
    QString probeVersion;
    QString started; // ISO 8601, local time
    QString suiteName;
    LibraryFile library;
    uint64_t seed = 0;
    std::vector<CheckOutcome> checks;
};

// The figures as name and value pairs, a nested name joined to its parent's with ".", an array's
// numbers joined with "/": {"card0": {"notifications": 8}} gives ("card0.notifications", "8").
QList<std::pair<QString, QString>> FlatFigures(const QJsonObject &figures);

// The command that repeats one check of the run; with a plan file, that plan in place of the
// drawn one.
QString ReplayCommand(const CheckRun &run, const QString &check, const QString &planFile = {});

// What a check report goes to standard output as.
enum class CheckFormat { Plain, Json, Tap };

// Writes the run as it goes: a head before the first check, the lines of each check as it ends,
// a tail after the last. An empty text prints nothing.
class ReportWriter {
public:
    virtual ~ReportWriter() = default;
    virtual std::string head(const CheckRun &run, qsizetype checkCount) const = 0;
    // The last check of `run`, just ended.
    virtual std::string check(const CheckRun &run) const = 0;
    virtual std::string tail(const CheckRun &run) const = 0;
    // The checks cannot run at all.
    virtual std::string bailOut(const QString &) const { return {}; }
};

std::unique_ptr<ReportWriter> MakeReportWriter(CheckFormat format);

// The JUnit XML report of the run: one suite, one test case per check.
QByteArray JUnitReport(const CheckRun &run);

// The JUnit report file. It is opened before the checks run, so that a path that cannot be
// written is known at once, and it appears, whole, only when written.
class JUnitFile {
public:
    Result<> open(const QString &path);
    Result<> write(const CheckRun &run);

private:
    QSaveFile file_;
};

} // namespace quorvel::probe
