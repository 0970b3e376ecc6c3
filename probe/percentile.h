#pragma once

// The one rule by which the probe gives a percentile of measured values: the checks' figures, the
// call times and the timing report all use it, so that one set of gaps gives one median.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvel::probe {

// The nearest-rank percentile of ascending values: the smallest value that at least `percent` of
// them do not exceed, always one of the values measured, never a mean of two. For the gaps
// 10 and 30 ms the median is 10 ms. At least one value; `percent` from 0 (the smallest) to 100.
template <typename T> T Percentile(const std::vector<T> &ascending, int percent) {
    const std::size_t rank =
        (ascending.size() * static_cast<std::size_t>(std::clamp(percent, 0, 100)) + 99) / 100;
    return ascending[std::max<std::size_t>(rank, 1) - 1];
}

} // namespace quorvel::probe
