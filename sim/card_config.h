#pragma once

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

    bool operator==(const CardConfig &) const = default;
};

// The outcome of reading a configuration: the cards, or what is wrong with the text.
struct ConfigResult {
    std::vector<CardConfig> cards;
    std::string error; // empty when the text is valid; else names the line ("line 3: ...")

    bool ok() const { return error.empty(); }
};

// The most PPIs a card may have: enough for lines of hundreds of thousands of characters.
inline constexpr uint32_t kMaxPpis = 200'000;
// The longest period accepted, one hour; anything longer is surely a typing mistake.
inline constexpr uint32_t kMaxPeriodMs = 3'600'000;

// Reads a configuration text: one `card key=value ...` line per card, blank lines and `#`
// comments ignored. Pure: no files, no environment.
ConfigResult ParseConfig(std::string_view text);

// The cards the library offers when no configuration is named.
std::vector<CardConfig> DefaultCards();

} // namespace quorvel::sim
