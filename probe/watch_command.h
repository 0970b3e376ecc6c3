#pragma once

#include "timing_figures.h"
#include "watch_target.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel::probe {

// Reads CARD[:PPIS]: a decimal card index, then optionally ":" and a PPI count as the window's
// PPI box reads it. None when the text is no such thing.
std::optional<WatchTarget> ParseWatchTarget(const QString &text);

struct WatchOptions {
    std::vector<WatchTarget> targets;
    std::optional<long long> count;
    std::optional<std::chrono::milliseconds> seconds;
    std::optional<QString> recordPath;
    // With the recording and --max-gap: only the notifications this long around each gap above
    // it are recorded.
    std::optional<std::chrono::milliseconds> keepAroundStall;
    bool json = false;
    bool summary = false;        // the figures of each subscription at the end
    TimingThresholds thresholds; // a figure beyond one fails the watch
};

// Subscribes to every target and prints each notification until the end that the options
// name, or a signal; unsubscribes all it subscribed, then, with the summary, prints each
// subscription's timing figures and each threshold that they broke. Returns the exit status.
int RunWatch(const WatchOptions &options);

} // namespace quorvel::probe
