#pragma once

#include <cstdint>

namespace quorvel::probe {

// One CARD[:PPIS] of the watch command.
struct WatchTarget {
    int32_t card = 0;
    uint32_t ppis = 1;
};

} // namespace quorvel::probe
