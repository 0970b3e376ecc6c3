/*
 * Turns the times of a subscription's notifications, in microseconds, into timing figures and
 * judges them against expected thresholds. GapStream takes notifications one at a time through
 * add, keeping a count for each gap length, a running mean and second moment, the first and the
 * latest windows of gaps, and a watch on sequence numbers. figures() then derives the rate,
 * percentiles and drift from that state. MeasureGaps feeds a subscription's recorded times through
 * a fresh stream. The other functions parse expectations into a period band, and format or judge
 * finished figures.
 */
#include "timing_figures.h"

#include "percentile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorvel::probe {

void GapStream::add(int64_t us, std::optional<int64_t> sequence) {
    TimingFigures &f = figures_;
    // The first notification only marks where the run starts; each later one closes a gap back to
    // the previous notification.
    if (f.notifications == 0) {
        f.firstUs = us;
    } else {
        const int64_t gap = us - f.lastUs;
        ++gapCounts_[gap];
        // The first gap is taken whatever its value, so the maximum starts from a real gap and not
        // from the field's initial value.
        if (gap > f.maxGapUs || f.notifications == 1) {
            f.maxGapUs = gap;
            f.maxGapEndUs = us;
        }
        // Welford's running mean and second moment: exact enough over billions of gaps.
        const double n = double(f.notifications); // gaps so far, this one included
        const double step = double(gap) - meanGap_;
        meanGap_ += step / n;
        gapM2_ += step * (double(gap) - meanGap_);
        // The first kDriftWindow gaps are kept for good, the next kDriftWindow fill the ring, and
        // from then on each gap overwrites the ring's oldest slot.
        if (firstGaps_.size() < kDriftWindow) {
            firstGaps_.push_back(gap);
        } else if (lastGaps_.size() < kDriftWindow) {
            lastGaps_.push_back(gap);
        } else {
            lastGaps_[lastGapsNext_] = gap;
            lastGapsNext_ = (lastGapsNext_ + 1) % kDriftWindow;
        }
    }
    // One notification without a sequence number marks the whole stream as unsequenced, and it
    // stays so.
    if (!sequence) {
        sequenced_ = false;
    } else if (sequenced_ && numbered_ && f.notifications > 0) {
        if (*sequence <= lastSequence_) {
            numbered_ = false; // not a count of interrupts
        } else if (*sequence > lastSequence_ + 1) {
            if (f.missed == 0)
                f.firstMissedUs = us;
            f.missed += uint64_t(*sequence - lastSequence_ - 1);
        }
    }
    if (sequence)
        lastSequence_ = *sequence;
    f.lastUs = us;
    ++f.notifications;
}

TimingFigures GapStream::figures() const {
    TimingFigures f = figures_;
    // sequenced needs every notification numbered and at least one of them, and numbered also
    // needs two to compare. Otherwise any missed count is cleared so it is never reported.
    f.sequenced = sequenced_ && f.notifications > 0;
    f.numbered = f.sequenced && numbered_ && f.notifications >= 2;
    if (!f.numbered) {
        f.missed = 0;
        f.firstMissedUs = 0;
    }
    if (!f.hasGaps())
        return f;
    const uint64_t gaps = f.notifications - 1;
    const int64_t span = f.lastUs - f.firstUs;
    // For example 101 notifications over 1,000,000 us are 100 gaps, giving 100 per second. A span
    // of zero gives 0 rather than a division by zero.
    f.perSecond = span > 0 ? double(gaps) * 1e6 / double(span) : 0;
    f.meanGapUs = meanGap_;
    // The standard deviation divides the second moment by the number of gaps, not by one less.
    f.stddevUs = std::sqrt(gapM2_ / double(gaps));
    // The map is ordered by gap length, so its first key is the shortest gap.
    f.minGapUs = gapCounts_.begin()->first;
    // The last argument reads as parts per million, matching the fields filled: 10000 is the 1st
    // percentile, 500000 the median, 990000 the 99th, 999000 the 99.9th.
    f.p1GapUs = Percentile(gapCounts_, gaps, 10000);
    f.medianGapUs = Percentile(gapCounts_, gaps, 500000);
    f.p99GapUs = Percentile(gapCounts_, gaps, 990000);
    f.p999GapUs = Percentile(gapCounts_, gaps, 999000);
    f.driftPpm = driftPpm();
    return f;
}

namespace {

// The mean of the gaps that are ordinary for them: within a factor of 1.5 of their median.
double ordinaryMean(std::vector<int64_t> gaps) {
    // The vector is a copy, so nth_element reorders it and leaves the stream's windows untouched.
    if (gaps.empty())
        return 0;
    auto middle = gaps.begin() + std::ptrdiff_t(gaps.size() / 2);
    std::nth_element(gaps.begin(), middle, gaps.end());
    const double median = double(*middle);
    double sum = 0;
    std::size_t count = 0;
    for (const int64_t gap : gaps) {
        // With a median of 1000 us, the gaps from about 667 to 1500 us are kept, so a stall or a
        // burst does not pull the mean. If none qualifies, the median itself is the answer.
        if (double(gap) * 1.5 >= median && double(gap) <= median * 1.5) {
            sum += double(gap);
            ++count;
        }
    }
    return count > 0 ? sum / double(count) : median;
}

} // namespace

// The drift is the change in ordinary gap length from the start of the run to its end, in parts
// per million: 1000 us before and 1000.5 after gives 500 ppm.
double GapStream::driftPpm() const {
    // The ring in order, oldest first; with fewer gaps than two windows, the two halves.
    std::vector<int64_t> last(lastGaps_.begin() + std::ptrdiff_t(lastGapsNext_), lastGaps_.end());
    last.insert(last.end(), lastGaps_.begin(), lastGaps_.begin() + std::ptrdiff_t(lastGapsNext_));
    std::vector<int64_t> first = firstGaps_;
    // With fewer gaps than two windows, all of them are split into equal halves; an odd middle gap
    // is left out, so 9 gaps compare the first 4 with the last 4. Fewer than 4 gaps give no drift.
    if (last.size() < kDriftWindow) {
        std::vector<int64_t> all = first;
        all.insert(all.end(), last.begin(), last.end());
        if (all.size() < 4)
            return 0;
        first.assign(all.begin(), all.begin() + std::ptrdiff_t(all.size() / 2));
        last.assign(all.end() - std::ptrdiff_t(all.size() / 2), all.end());
    }
    const double before = ordinaryMean(first), after = ordinaryMean(last);
    return before > 0 ? (after - before) / before * 1e6 : 0;
}

uint64_t GapStream::gapsAbove(int64_t us) const {
    uint64_t count = 0;
    // upper_bound counts only the gaps strictly longer than us.
    for (auto at = gapCounts_.upper_bound(us); at != gapCounts_.end(); ++at)
        count += at->second;
    return count;
}

namespace {

// A positive decimal number; false when the text is something else.
bool parsePositive(const std::string &text, double &value) {
    if (text.empty())
        return false;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text must be the number, so "5ms", an empty text, zero, negatives, infinities and
    // NaN are all refused.
    return end == text.c_str() + text.size() && std::isfinite(value) && value > 0;
}

// Splits NUMBER[±TOLERANCE]; `±` in UTF-8 or `+-`.
bool splitTolerance(const std::string &text, double &value, std::optional<double> &tolerance) {
    // Both markers are two bytes wide. With neither present, at stays npos, so substr(0, npos)
    // parses the whole text and no tolerance is set.
    std::size_t at = text.find("\xC2\xB1");
    std::size_t width = 2;
    if (at == std::string::npos) {
        at = text.find("+-");
        width = 2;
    }
    if (!parsePositive(text.substr(0, at), value))
        return false;
    if (at == std::string::npos)
        return true;
    double given = 0;
    if (!parsePositive(text.substr(at + width), given))
        return false;
    tolerance = given;
    return true;
}

constexpr double kDefaultToleranceShare = 0.01;

} // namespace

bool ParseExpectedPeriod(const std::string &text, TimingThresholds &thresholds) {
    double ms = 0;
    std::optional<double> toleranceMs;
    // A tolerance must be below the period so the band's low end stays above zero. For example
    // "10" gives 10000 us with 100 us (1%), and "10+-0.5" gives 500 us.
    if (!splitTolerance(text, ms, toleranceMs) || (toleranceMs && *toleranceMs >= ms))
        return false;
    thresholds.periodUs = ms * 1000;
    thresholds.periodToleranceUs =
        toleranceMs ? *toleranceMs * 1000 : ms * 1000 * kDefaultToleranceShare;
    thresholds.expectation = "--expect-period " + text;
    return true;
}

bool ParseExpectedRate(const std::string &text, TimingThresholds &thresholds) {
    double hz = 0;
    std::optional<double> percent;
    // A percentage of 100 or more would make the lowest rate zero or negative, and its period
    // infinite or negative.
    if (!splitTolerance(text, hz, percent) || (percent && *percent >= 100))
        return false;
    const double share = percent ? *percent / 100 : kDefaultToleranceShare;
    // The rate's band as a band of periods: the period at the lowest rate is the longest.
    const double longest = 1e6 / (hz * (1 - share)), shortest = 1e6 / (hz * (1 + share));
    // For "100" Hz with the default 1%, longest = 1e6/99 = 10101.01 us and shortest = 1e6/101 =
    // 9900.99 us, giving a period of 10001.0 us and a tolerance of 100.01 us. The band is not
    // centred on 10000.
    thresholds.periodUs = (longest + shortest) / 2;
    thresholds.periodToleranceUs = (longest - shortest) / 2;
    thresholds.expectation = "--expect-rate " + text;
    return true;
}

std::string MsText(double us) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f ms", us / 1000);
    return text;
}

std::string SecondsText(int64_t us) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f s", double(us) / 1e6);
    return text;
}

std::string RateText(double perSecond) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6g", perSecond);
    return text;
}

// An empty result means the missed count is known; MissedText and Breaches rely on that. The
// checks run from the least to the most data, so the first reason that applies is given.
std::string MissedNotKnownBecause(const TimingFigures &f) {
    if (f.notifications < 2)
        return f.notifications == 0 ? "no notification" : "one notification";
    if (!f.sequenced)
        return "no lParam recorded, as in every recording of format version 1";
    if (!f.numbered)
        return "the library does not number its interrupts";
    return {};
}

std::string MissedText(const TimingFigures &f) {
    const std::string unknown = MissedNotKnownBecause(f);
    return unknown.empty() ? std::to_string(f.missed) : "not known: " + unknown;
}

std::string FiguresText(const TimingFigures &f) {
    std::string text =
        std::to_string(f.notifications) + " notification" + (f.notifications == 1 ? "" : "s");
    if (!f.hasGaps())
        return text + ", no gaps";
    // The period shown is the median gap, so the same value appears again as p50.
    text += ", " + RateText(f.perSecond) + " per second; period " + MsText(double(f.medianGapUs)) +
            ", jitter sd " + MsText(f.stddevUs) + " p99-p1 " + MsText(double(f.jitterUs())) +
            "; gaps min " + MsText(double(f.minGapUs)) + ", p50 " + MsText(double(f.medianGapUs)) +
            ", p99 " + MsText(double(f.p99GapUs)) + ", p99.9 " + MsText(double(f.p999GapUs)) +
            ", max " + MsText(double(f.maxGapUs)) + " at " + SecondsText(f.maxGapStartUs());
    char drift[48];
    std::snprintf(drift, sizeof drift, "%.1f", f.driftPpm);
    return text + "; drift " + drift + " ppm; missed " + MissedText(f);
}

std::vector<FigureField> FiguresFields(const TimingFigures &f) {
    std::vector<FigureField> fields{{"notifications", double(f.notifications)}};
    if (f.hasGaps()) {
        // Rounding whole microseconds before dividing keeps three decimals of a millisecond:
        // 10000.6 us becomes 10.001.
        const auto ms = [](double us) { return std::round(us) / 1000; };
        fields.insert(fields.end(), {{"per_second", std::round(f.perSecond * 1000) / 1000},
                                     {"period_ms", ms(double(f.medianGapUs))},
                                     {"gap_mean_ms", ms(f.meanGapUs)},
                                     {"jitter_sd_ms", ms(f.stddevUs)},
                                     {"jitter_p99_p1_ms", ms(double(f.jitterUs()))},
                                     {"gap_min_ms", ms(double(f.minGapUs))},
                                     {"gap_p50_ms", ms(double(f.medianGapUs))},
                                     {"gap_p99_ms", ms(double(f.p99GapUs))},
                                     {"gap_p999_ms", ms(double(f.p999GapUs))},
                                     {"gap_max_ms", ms(double(f.maxGapUs))},
                                     {"gap_max_start_s", double(f.maxGapStartUs()) / 1e6},
                                     {"gap_max_end_s", double(f.maxGapEndUs) / 1e6},
                                     {"drift_ppm", std::round(f.driftPpm * 10) / 10}});
    }
    // missed appears only when it is known, so an unknown count is absent rather than 0.
    if (f.numbered)
        fields.push_back({"missed", double(f.missed)});
    return fields;
}

std::vector<FigureField> FiguresChange(const TimingFigures &before, const TimingFigures &after) {
    const std::vector<FigureField> from = FiguresFields(before);
    std::vector<FigureField> change;
    for (const FigureField &field : FiguresFields(after)) {
        // The positions of the longest gap are moments in each run, not sizes, so they are left
        // out of the change.
        if (field.key == "gap_max_start_s" || field.key == "gap_max_end_s")
            continue;
        // Only keys present in both sets of fields give a change, each as the later value minus
        // the earlier one.
        for (const FigureField &old : from) {
            if (old.key == field.key)
                change.push_back({field.key, field.value - old.value});
        }
    }
    return change;
}

std::string FiguresChangeText(const std::vector<FigureField> &change) {
    if (change.empty())
        return "no figures in common";
    std::string text;
    for (const FigureField &field : change) {
        char value[64];
        // The explicit sign shows the direction, for example "period_ms +0.002".
        std::snprintf(value, sizeof value, "%+.6g", field.value);
        text += (text.empty() ? "" : ", ") + field.key + ' ' + value;
    }
    return text;
}

std::string SubscriptionName(uint32_t id, int32_t card, const std::string &identity) {
    return "subscription " + std::to_string(id) + " card " + std::to_string(card) + " <" +
           identity + ">";
}

std::vector<std::string> Breaches(const std::string &name, const TimingFigures &f,
                                  const GapStream &gaps, const TimingThresholds &thresholds) {
    // Each broken threshold adds one line with the FAIL prefix, so an empty result means the
    // figures pass.
    std::vector<std::string> breaches;
    const std::string prefix = "FAIL " + name + ": ";
    if (thresholds.periodUs) {
        const double low = *thresholds.periodUs - thresholds.periodToleranceUs;
        const double high = *thresholds.periodUs + thresholds.periodToleranceUs;
        // An expected period with fewer than two notifications is itself a breach, not a pass.
        if (!f.hasGaps()) {
            breaches.push_back(prefix + "no period: " + std::to_string(f.notifications) +
                               " notification" + (f.notifications == 1 ? "" : "s") + ", and " +
                               thresholds.expectation + " needs two");
        } else if (double(f.medianGapUs) < low || double(f.medianGapUs) > high) {
            breaches.push_back(prefix + "period (median gap) " + MsText(double(f.medianGapUs)) +
                               " over the run, outside " + MsText(low) + " to " + MsText(high) +
                               " (" + thresholds.expectation + ")");
        }
    }
    if (thresholds.maxGapUs && f.hasGaps() && f.maxGapUs > *thresholds.maxGapUs) {
        const uint64_t above = gaps.gapsAbove(*thresholds.maxGapUs);
        breaches.push_back(prefix + "longest gap " + MsText(double(f.maxGapUs)) + " from " +
                           SecondsText(f.maxGapStartUs()) + " to " + SecondsText(f.maxGapEndUs) +
                           ", above --max-gap " + MsText(double(*thresholds.maxGapUs)) + " (" +
                           std::to_string(above) + " gap" + (above == 1 ? "" : "s") + " above it)");
    }
    if (thresholds.maxMissed) {
        // A --max-missed that cannot be judged is reported as a failure instead of passing
        // silently.
        if (!f.numbered) {
            breaches.push_back(prefix +
                               "--max-missed cannot be judged: " + MissedNotKnownBecause(f));
        } else if (f.missed > *thresholds.maxMissed) {
            breaches.push_back(prefix + std::to_string(f.missed) + " missed interrupt" +
                               (f.missed == 1 ? "" : "s") + ", the first before " +
                               SecondsText(f.firstMissedUs) + ", above --max-missed " +
                               std::to_string(*thresholds.maxMissed));
        }
    }
    return breaches;
}

void MeasureGaps(SubscriptionTiming &s) {
    // A fresh stream, so measuring the same subscription again does not add its notifications
    // twice.
    s.gaps = GapStream();
    // A recording keeps the lParam of every notification or of none.
    const bool numbered = s.lParams.size() == s.notificationUs.size();
    for (std::size_t i = 0; i < s.notificationUs.size(); ++i)
        s.gaps.add(s.notificationUs[i], numbered ? std::optional(s.lParams[i]) : std::nullopt);
    s.figures = s.gaps.figures();
}

} // namespace quorvel::probe
