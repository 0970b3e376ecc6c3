/*
 * Holds the untemplated helpers of plan shrinking: a few retries of one candidate within the
 * deadline, the shrinking budget reported to the parent, the shortest plan reported and saved to a
 * temporary file named by check and seed, and the ascending list of smaller values a numeric step
 * field is tried with.
 */
#include "plan.h"

#include <QDir>

#include <cstdio>

namespace quorvel::probe::lab {

bool FailsInAFewRuns(const std::function<bool()> &run, Clock::time_point deadline) {
    constexpr int kRuns = 3;
    // The deadline is checked before every attempt, so a deadline already past gives false without
    // a run.
    for (int attempt = 0; attempt < kRuns && Clock::now() < deadline; ++attempt) {
        if (run())
            return true;
    }
    return false;
}

Clock::time_point StartShrinking(const Lab &lab) {
    // Shrinking runs the plan again and again: the parent is told to wait that much longer.
    const milliseconds budget =
        clampDuration(4 * lab.wait, milliseconds(10000), milliseconds(30000));
    // For a wait of 2000 ms, 4 × 2000 is held up to 10000 ms; for 5000 ms it stays 20000 ms.
    report("allowance", std::to_string(budget.count()));
    step("shrinking the failing plan");
    return Clock::now() + budget;
}

namespace {

// Writes the plan where --plan reads it back, its check named on the first line; the path, or
// empty when it cannot be written.
std::string writePlan(const char *check, uint64_t seed, const std::vector<std::string> &lines) {
    const std::string name =
        std::string("quorvel-probe-") + check + '-' + std::to_string(seed) + ".plan";
    // The same check and seed always give the same path, so a later run overwrites the file.
    const std::string path = QDir::temp().filePath(QString::fromStdString(name)).toStdString();
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        return {};
    std::fprintf(file, "%s%s\n", kPlanFileHeading, check);
    for (const std::string &line : lines)
        std::fprintf(file, "%s\n", line.c_str());
    // A failed close also gives empty.
    return std::fclose(file) == 0 ? path : std::string();
}

} // namespace

void ReportShrunk(const Lab &lab, const char *check, const std::vector<std::string> &lines,
                  Findings &findings) {
    for (const std::string &line : lines)
        report("shrunk", line);
    if (const std::string path = writePlan(check, lab.seed, lines); !path.empty())
        report("plan-file", path);
    findings.figures.insert("shrunk_steps", static_cast<qint64>(lines.size()));
}

void ReportPlan(const std::vector<std::string> &lines) {
    for (const std::string &line : lines)
        report("plan", line);
}

std::vector<uint32_t> SmallerValues(uint32_t value) {
    std::set<uint32_t> smaller;
    for (uint32_t small = 0; small <= 3; ++small)
        smaller.insert(small);
    // For 20 this adds 10, 11 and 5, then stops at 2; with 0 to 3 and 19 the result is 0, 1, 2, 3,
    // 5, 10, 11, 19.
    for (uint32_t half = value >> 1; half > 3; half >>= 1) {
        smaller.insert(half);
        smaller.insert(half | 1);
    }
    if (value > 0)
        smaller.insert(value - 1);
    std::vector<uint32_t> values;
    // The filter drops 0 to 3 where they are not below `value`, so 0 gives none and 2 gives 0 and
    // 1.
    for (const uint32_t v : smaller)
        if (v < value)
            values.push_back(v);
    return values;
}

} // namespace quorvel::probe::lab
