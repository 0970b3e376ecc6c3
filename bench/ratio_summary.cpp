/*
 * Records each benchmark repetition's time per iteration by function name while still printing the
 * usual console report, then turns those times into a table of ratios between pairs of benchmarks,
 * each checked against a goal. RecordingReporter must have received every run before PrintSummary
 * reads its medians through medianSeconds. A figure whose benchmark never reported is shown as not
 * run. PrintSummary optionally writes the same table as JSON and returns how many goals were
 * missed.
 */
#include "ratio_summary.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

namespace quorvel::bench {

// Forwarding first keeps the console output unchanged; only then are the runs recorded.
void RecordingReporter::ReportRuns(const std::vector<Run> &reports) {
    ConsoleReporter::ReportRuns(reports);
    for (const Run &run : reports) {
        // Aggregate rows and failed runs are skipped, so only individual repetitions reach the
        // median.
        if (run.run_type != Run::RT_Iteration || run.error_occurred)
            continue;
        // The adjusted real time is in the run's own time unit; dividing by that unit's multiplier
        // gives seconds, e.g. 1500 in nanoseconds over 1e9 is 1.5e-6 s.
        seconds_[run.run_name.function_name].push_back(
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
    }
}

double RecordingReporter::medianSeconds(const std::string &name) const {
    const auto found = seconds_.find(name);
    // -1 marks a name never recorded or with no repetitions, which PrintSummary treats as not run.
    if (found == seconds_.end() || found->second.empty())
        return -1;
    // Sorts a copy, so the recorded order stays as it was and the method can stay const.
    std::vector<double> sorted = found->second;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    // An odd count takes the middle value, an even one averages the two middle ones, e.g. {1, 2,
    // 3, 4} gives middle 2 and (2 + 3) / 2 = 2.5.
    return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

namespace {

// How a figure compares with its baseline: the time it takes as a share of the baseline's (a
// smaller share is better), or how many times faster than the baseline it is.
enum class Kind { TimeShare, TimesFaster };

// One row of the table: measured and baseline must match function names the reporter recorded, or
// the row comes out as not run.
struct Figure {
    const char *what;
    const char *measured;
    const char *baseline;
    Kind kind;
    // Read according to kind: with TimesFaster a goal of 0.25 means the measured benchmark may
    // take up to four times the baseline's time.
    double goal;
};

const Figure kFigures[] = {
    {"one notification, 1 PPI, library thread to visible line", "notification/registered:1",
     "bare_posted_event", Kind::TimeShare, 0.25},
    {"one notification, 100,000 PPIs, list repainted", "long_line/notification",
     "long_line/plain_list", Kind::TimesFaster, 100},
    {"HexDump of 3 bytes, against memcpy of 9", "hexdump/3", "memcpy_output/3", Kind::TimesFaster,
     0.25},
    {"HexDump of 3 bytes, against snprintf", "hexdump/3", "snprintf/3", Kind::TimesFaster, 50},
    {"HexDump of 3,000 bytes, against memcpy of 9,000", "hexdump/3000", "memcpy_output/3000",
     Kind::TimesFaster, 0.25},
    {"HexDump of 3,000 bytes, against snprintf", "hexdump/3000", "snprintf/3000", Kind::TimesFaster,
     50},
    {"HexDump of 300,000 bytes, against memcpy of 900,000", "hexdump/300000",
     "memcpy_output/300000", Kind::TimesFaster, 0.25},
    {"HexDump of 300,000 bytes, against snprintf", "hexdump/300000", "snprintf/300000",
     Kind::TimesFaster, 50},
    {"RefreshSubList with 10,000 subscriptions", "sublist_10000/refresh_sub_list",
     "sublist_10000/plain_clear_add_items", Kind::TimeShare, 1.5},
    {"one notification with 10,000 subscriptions registered", "notification/registered:10000",
     "notification/registered:1", Kind::TimeShare, 1.5},
};

} // namespace

int PrintSummary(const RecordingReporter &results, const std::string &jsonPath) {
    int missed = 0;
    QJsonArray rows;
    std::printf("\nIn-process figures (medians of the repetitions)\n");
    std::printf("%-58s %12s %12s %9s %10s  %s\n", "what", "measured", "baseline", "ratio", "goal",
                "");
    for (const Figure &figure : kFigures) {
        const double measured = results.medianSeconds(figure.measured);
        const double baseline = results.medianSeconds(figure.baseline);
        QJsonObject row{{"what", figure.what},
                        {"measured", figure.measured},
                        {"baseline", figure.baseline},
                        {"comparison", figure.kind == Kind::TimeShare ? "at most" : "at least"},
                        {"goal", figure.goal}};
        // A missing median makes the row not run: its met is null and it does not count as missed.
        if (measured <= 0 || baseline <= 0) {
            std::printf("%-58s %12s %12s %9s %10s  not run\n", figure.what, "-", "-", "-", "-");
            row["met"] = QJsonValue::Null;
            rows.append(row);
            continue;
        }
        // E.g. measured 2 us and baseline 10 us give 0.2 for TimeShare, which meets a goal of
        // 0.25, and 5 for TimesFaster.
        const double ratio =
            figure.kind == Kind::TimeShare ? measured / baseline : baseline / measured;
        const bool met =
            figure.kind == Kind::TimeShare ? ratio <= figure.goal : ratio >= figure.goal;
        missed += met ? 0 : 1;
        // Holds text such as ">= 50", built with %g.
        char goal[32];
        std::snprintf(goal, sizeof goal, "%s %g",
                      figure.kind == Kind::TimeShare ? "<=" : ">=", figure.goal);
        // Medians are in seconds, so they are multiplied by 1e6 to print microseconds.
        std::printf("%-58s %10.3fus %10.3fus %8.3fx %10s  %s\n", figure.what, measured * 1e6,
                    baseline * 1e6, ratio, goal, met ? "met" : "MISSED");
        row["measured_seconds"] = measured;
        row["baseline_seconds"] = baseline;
        row["ratio"] = ratio;
        row["met"] = met;
        rows.append(row);
    }
    // Puts the table out before any error message on standard error.
    std::fflush(stdout);
    if (!jsonPath.empty()) {
        QFile file(QString::fromStdString(jsonPath));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot write %s\n", jsonPath.c_str());
            // One more than the misses, so a failed write returns nonzero even when every goal was
            // met.
            return missed + 1;
        }
        file.write(QJsonDocument(QJsonObject{{"figures", rows}}).toJson());
    }
    return missed;
}

} // namespace quorvel::bench
