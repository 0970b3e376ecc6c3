#pragma once

// The program's limits on what a driver library answers and is asked for, in one place: the
// window, the probe, the recording format and the simulated library all hold to them.

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorvel {

// The capacity of the name buffer the program gives the driver library. A name size above it
// cannot be a true answer.
inline constexpr uint32_t kCardNameCapacity = 256;

// The most cards that are listed and queried. No machine holds more cards than this; a count
// above it is a fault of the library, and the cards past it are left out and said to be.
inline constexpr int32_t kMostListedCards = 65536;

// How many of the cards a library counts are listed and queried, and so recorded: every one, up
// to kMostListedCards; none for a negative count.
constexpr int32_t ListedCardCount(int32_t count) {
    return std::clamp(count, 0, kMostListedCards);
}

// The most PPIs a subscription of a simulated or replayed card holds, and so a recorded one.
inline constexpr uint32_t kMostPpis = 200'000;

// The largest PPI count whose capture buffer, three bytes per PPI, still has a size that a signed
// 32-bit number holds.
inline constexpr int32_t kMaxPpiCount = std::numeric_limits<int32_t>::max() / 3;

} // namespace quorvel
