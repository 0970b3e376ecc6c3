// The in-process benchmarks: one program with its own application object, since every figure but
// the dump needs widgets on the user-interface thread, which is this one.
//
//   quorvel_bench [--summary_out=FILE] [Google Benchmark options]
//
// Runs on the offscreen platform unless QT_QPA_PLATFORM names another. After the usual report it
// prints each figure as a ratio to its baseline, both measured in this run.

#include "bench_fixture.h"
#include "benchmarks.h"
#include "ratio_summary.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

int main(int argc, char *argv[]) {
    std::string summaryPath;
    std::vector<char *> arguments;
    constexpr const char kSummaryOption[] = "--summary_out=";
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], kSummaryOption, sizeof kSummaryOption - 1) == 0)
            summaryPath = argv[i] + sizeof kSummaryOption - 1;
        else
            arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(count, arguments.data());

    using namespace quorvel::bench;
    // In this order the fixture changes its subscriptions least often.
    RegisterMessageBenchmarks();
    RegisterLineBenchmarks();
    RegisterListBenchmarks();
    RegisterCrowdedNotificationBenchmark();

    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ReleaseFixture();
    benchmark::Shutdown();
    PrintSummary(reporter, summaryPath);
    return 0;
}
