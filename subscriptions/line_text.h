#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::subscriptions {

// The upper-case hexadecimal digit of the low four bits of `b`.
char HexDigit(uint8_t b);

// Two upper-case digits and a blank per byte. Bytes are read with relaxed atomic loads: the driver
// library may be writing them at the same time.
std::string HexDump(std::span<const uint8_t> bytes);

// Appends the dump of `bytes` to `text`, growing it once and filling the new part in place.
void AppendHexDump(std::string &text, std::span<const uint8_t> bytes);

// Writes the digits of `bytes` over a dump of as many bytes already in `out`, leaving its blanks:
// a line whose bytes changed is brought up to date in place, with one pass over the bytes.
void OverwriteHexDump(char16_t *out, std::span<const uint8_t> bytes);

// A panel identity as the program shows it: upper-case hexadecimal, no leading zeros.
std::string IdentityText(uint32_t identity);

// "card: dump(count) <identity>", the line of one subscription.
std::string SubscriptionText(int32_t cardIndex, uint32_t ppiCount, std::span<const uint8_t> data,
                             uint32_t identity);
// The parts of that line before and after the dump: "card: " and "(count) <identity>".
std::string SubscriptionTextStart(int32_t cardIndex);
std::string SubscriptionTextEnd(uint32_t ppiCount, uint32_t identity);

// The 1-based position of the last `ch` within the first `limit` characters of `text`, 0 if none.
int32_t LastCharPos(char ch, std::string_view text, int32_t limit);

// The panel identity written at the end of a subscription line: the text after the last "<",
// without the final character, read as hexadecimal. Throws EConvertError when that is no number.
uint32_t ContextFromLine(std::string_view line);

} // namespace quorvel::subscriptions
