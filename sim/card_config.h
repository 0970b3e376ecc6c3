#pragma once

#include "result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sim {

// One simulated card as a configuration line describes it.
struct CardConfig {
    std::optional<std::string> name; // no value: the card reports no name at all
    uint32_t deviceId = 0;
    uint32_t ppis = 1;
    std::chrono::milliseconds period{500}; // 0: interrupts as fast as the card thread can go
    bool queryFails = false;
    std::optional<uint32_t> subscribeError{};   // every subscribe refused with this code
    std::optional<uint32_t> unsubscribeError{}; // every unsubscribe refused with this code
    std::optional<uint64_t> irqLimit{};         // interrupts per subscription; none: no limit
    bool randomBytes = false; // bytes that look random instead of the moving pattern
    uint64_t seed = 1;        // of the random bytes
    // One planted stall: the interrupt after the card's interrupt number `stallAfter` comes
    // `stall` later than the period would have it.
    std::optional<uint64_t> stallAfter{};
    std::chrono::milliseconds stall{0};

    bool operator==(const CardConfig &) const = default;
};

// A recording to play instead of configured cards.
struct ReplaySettings {
    std::string file;
    bool loop = false;  // false: each subscription plays its notifications once
    double speed = 1.0; // 2: twice as fast as recorded

    bool operator==(const ReplaySettings &) const = default;
};

// The outcome of reading a configuration: the cards or a replay, or what is wrong with the text.
struct ConfigResult {
    std::vector<CardConfig> cards;
    std::optional<ReplaySettings> replay{};
    std::string error; // empty when the text is valid; else names the line ("line 3: ...")

    bool ok() const { return error.empty(); }
};

// The longest period accepted, one hour; anything longer is surely a typing mistake.
inline constexpr uint32_t kMaxPeriodMs = 3'600'000;

// The range of replay speeds: beyond it a recording plays too slowly to watch or faster than
// any message queue takes it.
inline constexpr double kMinReplaySpeed = 0.001;
inline constexpr double kMaxReplaySpeed = 1000;

// Reads a configuration text: one `card key=value ...` line per card, or one `replay file=...`
// line alone; blank lines and `#` comments ignored. Pure: no files, no environment.
ConfigResult ParseConfig(std::string_view text);

// Applies one replay setting (file, mode or speed) as the configuration file and the environment
// give it; on failure says what is wrong with it.
Result<> ApplyReplaySetting(std::string_view key, std::string_view value, ReplaySettings &replay);

// The cards the library offers when no configuration is named.
std::vector<CardConfig> DefaultCards();

} // namespace quorvel::sim
