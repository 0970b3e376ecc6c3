#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace quorvel::bench {

// The console report as usual, and the time per iteration of every repetition of every benchmark
// kept by name, for the ratios.
class RecordingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &reports) override;

    // The median over repetitions of the seconds per iteration; negative when the benchmark did
    // not run or failed.
    double medianSeconds(const std::string &name) const;

private:
    std::map<std::string, std::vector<double>> seconds_;
};

// Prints the table of in-process figures and, when `jsonPath` is not empty, writes it there as
// JSON for the whole-run table. Returns the number of goals missed.
int PrintSummary(const RecordingReporter &results, const std::string &jsonPath);

} // namespace quorvel::bench
