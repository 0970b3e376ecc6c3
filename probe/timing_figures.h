#pragma once

// The timing figures of one subscription's notifications, streamed: each notification is taken
// once and forgotten, so that a watch of hours keeps its memory flat. What is kept grows with the
// number of distinct gaps in microseconds, never with the notifications.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::probe {

// What a subscription's notifications come to. Times are microseconds, as the clock gives them.
struct TimingFigures {
    uint64_t notifications = 0;
    int64_t firstUs = 0; // since the watch or the recording began
    int64_t lastUs = 0;
    // Of two notifications or more only:
    double perSecond = 0; // gaps over the time from the first notification to the last
    double meanGapUs = 0; // the mean period
    double stddevUs = 0;  // of the gaps
    int64_t minGapUs = 0;
    int64_t p1GapUs = 0;
    int64_t medianGapUs = 0; // the period
    int64_t p99GapUs = 0;
    int64_t p999GapUs = 0;
    int64_t maxGapUs = 0;    // the longest stall...
    int64_t maxGapEndUs = 0; // ...and the notification that ended it
    // How much the period changed from the run's first gaps to its last, in millionths: the
    // mean of each end's ordinary gaps (a stall is none), compared.
    double driftPpm = 0;
    // Whether every notification came with its lParam, and whether those number the
    // interrupts: a gap in the numbers is a missed one.
    bool sequenced = false;
    bool numbered = false;
    uint64_t missed = 0;
    int64_t firstMissedUs = 0; // the notification after the first missed interrupt

    bool hasGaps() const { return notifications >= 2; }
    int64_t jitterUs() const { return p99GapUs - p1GapUs; }
    int64_t maxGapStartUs() const { return maxGapEndUs - maxGapUs; }
};

class GapStream {
public:
    // One notification at `us`, not before the one before; `sequence` is its lParam when the
    // caller has it.
    void add(int64_t us, std::optional<int64_t> sequence = std::nullopt);
    TimingFigures figures() const;
    // How many gaps are longer than `us`.
    uint64_t gapsAbove(int64_t us) const;
    const std::map<int64_t, uint64_t> &gapCounts() const { return gapCounts_; }

private:
    TimingFigures figures_;
    std::map<int64_t, uint64_t> gapCounts_; // by gap in microseconds
    // The running mean and second moment of the gaps, for the spread.
    double meanGap_ = 0, gapM2_ = 0;
    // The run's first gaps and, in a ring, its last ones, for the drift.
    static constexpr std::size_t kDriftWindow = 1000;
    std::vector<int64_t> firstGaps_, lastGaps_;
    std::size_t lastGapsNext_ = 0;
    double driftPpm() const;
    bool sequenced_ = true; // every notification so far had a sequence...
    bool numbered_ = true;  // ...each above the last
    int64_t lastSequence_ = 0;
};

// One subscription of a recording, the times of its notifications and their figures.
struct SubscriptionTiming {
    uint32_t id = 0;
    int32_t card = 0;
    uint32_t ppis = 0;
    uint32_t context = 0;
    std::vector<int64_t> notificationUs; // microseconds since the recording began, in order
    // The lParam of each notification, in the same order; empty when the recording kept none
    // (version 1).
    std::vector<int64_t> lParams;
    GapStream gaps;        // the notifications, streamed once by MeasureGaps
    TimingFigures figures; // of `gaps`
};

// Streams the subscription's notifications into its gaps and figures, which the pictures, the
// table and the lines of the report then read.
void MeasureGaps(SubscriptionTiming &s);

// A watch's or a report's limits; a figure beyond one fails the run.
struct TimingThresholds {
    std::optional<double> periodUs; // the expected period, from --expect-period or --expect-rate
    double periodToleranceUs = 0;
    std::string expectation; // as given, for the failure's line
    std::optional<int64_t> maxGapUs;
    std::optional<uint64_t> maxMissed;

    bool any() const { return periodUs || maxGapUs || maxMissed; }
};

// Reads MS[±TOL] (`+-` for `±`); without a tolerance, 1 % of the period. False when the text is
// no such thing.
bool ParseExpectedPeriod(const std::string &text, TimingThresholds &thresholds);
// Reads HZ[±%]; without a tolerance, 1 % of the rate.
bool ParseExpectedRate(const std::string &text, TimingThresholds &thresholds);

// Whose figures they are, as the watch's and the report's lines name a subscription:
// "subscription 0 card 0 <1A>", the identity in its brackets.
std::string SubscriptionName(uint32_t id, int32_t card, const std::string &identity);

// What broke a threshold, a sentence each, naming the figure and when; none when all held.
// `name` says whose figures they are (SubscriptionName).
std::vector<std::string> Breaches(const std::string &name, const TimingFigures &figures,
                                  const GapStream &gaps, const TimingThresholds &thresholds);

// The figures in a line, and in the fields of a JSON object, key and value.
std::string FiguresText(const TimingFigures &figures);
struct FigureField {
    std::string key;
    double value;
};
std::vector<FigureField> FiguresFields(const TimingFigures &figures);
// How each figure changed from `before` to `after`: the figures both have, but the times of
// the longest gap, which belong to their own runs.
std::vector<FigureField> FiguresChange(const TimingFigures &before, const TimingFigures &after);
// "period_ms +0.012, gap_max_ms -3, ..."; "no figures in common" when none are.
std::string FiguresChangeText(const std::vector<FigureField> &change);

// Why the missed interrupts are not known ("the library does not number its interrupts", "no
// lParam recorded, ...", "one notification"); empty when they are counted.
std::string MissedNotKnownBecause(const TimingFigures &figures);
// What the figures say of missed interrupts: their number, or "not known: " and why.
std::string MissedText(const TimingFigures &figures);
// A rate to six significant digits: "1e+06 per second" never shows as "0.0".
std::string RateText(double perSecond);

// A number of microseconds as milliseconds to the microsecond: "1.429 ms".
std::string MsText(double us);
// A time since the start, to the microsecond: "12.000345 s".
std::string SecondsText(int64_t us);

} // namespace quorvel::probe
