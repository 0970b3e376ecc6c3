#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::subscriptions {

// Writes the dump of `bytes` into `out`: per byte, HexDigit of its high half, of its low half,
// and a blank. Bytes are read with relaxed atomic loads: the driver library may be writing them
// at the same time. The window writes into the list's UTF-16 text: a line whose bytes changed is
// brought up to date in place, with one pass over the bytes.
void HexDump(char *out, std::span<const uint8_t> bytes);
void HexDump(char16_t *out, std::span<const uint8_t> bytes);

// Whether the dump at `dump`, three characters per byte as the list holds it, shows `bytes`.
bool ShowsHexDump(const char16_t *dump, std::span<const uint8_t> bytes);

// A panel identity as the program shows it: upper-case hexadecimal, no leading zeros.
std::string IdentityText(uint32_t identity);

// "card: dump(count) <identity>", the line of one subscription.
std::string SubscriptionText(int32_t cardIndex, uint32_t ppiCount, std::span<const uint8_t> data,
                             uint32_t identity);

// The parts of that line before and after the dump, "card: " and "(count) <identity>", made
// without taking memory: a line is looked at, and may be made again, at every notification.
class SubscriptionTextFrame {
public:
    SubscriptionTextFrame(int32_t cardIndex, uint32_t ppiCount, uint32_t identity);
    std::string_view start() const { return {start_.data(), startSize_}; }
    std::string_view end() const { return {end_.data(), endSize_}; }
    // How long the line is with a dump of `byteCount` bytes.
    std::size_t lineSize(std::size_t byteCount) const {
        return startSize_ + 3 * byteCount + endSize_;
    }

private:
    std::array<char, 16> start_{}; // "-2147483648: "
    std::size_t startSize_ = 0;
    std::array<char, 32> end_{}; // "(4294967295) <FFFFFFFF>"
    std::size_t endSize_ = 0;
};

// Writes the whole line, frame.lineSize(data.size()) characters, into `out`, once each.
void WriteSubscriptionText(char16_t *out, const SubscriptionTextFrame &frame,
                           std::span<const uint8_t> data);

// The 1-based position of the last `ch` within the first `limit` characters of `text`, 0 if none.
int32_t LastCharPos(char ch, std::string_view text, int32_t limit);

// The panel identity written at the end of a subscription line: the text after the last "<",
// without the final character, read as hexadecimal. Throws EConvertError when that is no number.
uint32_t ContextFromLine(std::string_view line);

} // namespace quorvel::subscriptions
