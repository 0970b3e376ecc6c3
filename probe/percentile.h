#pragma once

// The one rule by which the probe gives a percentile of measured values: the checks' figures, the
// call times and the timing report all use it, so that one set of gaps gives one median.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace quorvel::probe {

// The rank, from 1, of the nearest-rank percentile among `count` values, for a share given in
// parts per million: the smallest rank that at least that share of the values do not exceed.
inline uint64_t NearestRank(uint64_t count, uint64_t partsPerMillion) {
    const uint64_t share = std::min<uint64_t>(partsPerMillion, 1000000);
    return std::max<uint64_t>((count * share + 999999) / 1000000, 1);
}

// The nearest-rank percentile of ascending values: the smallest value that at least `percent` of
// them do not exceed, always one of the values measured, never a mean of two. For the gaps
// 10 and 30 ms the median is 10 ms. At least one value; `percent` from 0 (the smallest) to 100.
template <typename T> T Percentile(const std::vector<T> &ascending, int percent) {
    return ascending[NearestRank(ascending.size(), uint64_t(std::clamp(percent, 0, 100)) * 10000) -
                     1];
}

// The same rule over values counted as value -> how often it came, `total` in all, for a share
// given in parts per million (999000 for the 99.9th percentile). 0 when nothing is counted.
template <typename T>
T Percentile(const std::map<T, uint64_t> &counts, uint64_t total, uint64_t partsPerMillion) {
    if (total == 0 || counts.empty())
        return T{};
    const uint64_t rank = NearestRank(total, partsPerMillion);
    uint64_t seen = 0;
    for (const auto &[value, count] : counts) {
        seen += count;
        if (seen >= rank)
            return value;
    }
    return counts.rbegin()->first;
}

} // namespace quorvel::probe
