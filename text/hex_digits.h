#pragma once

// The one table of hexadecimal digits: a line's dump, a recording's bytes, a card name's escapes
// and a trace all write upper-case digits, and read them back with the same table.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorvel::text {

// The upper-case hexadecimal digit of the low four bits of `b`.
constexpr char HexDigit(uint8_t b) {
    return "0123456789ABCDEF"[b & 0x0F];
}

// The value of each upper-case hexadecimal digit, -1 for any other byte: a look-up, faster than
// comparisons when every byte of a long text is read.
inline constexpr std::array<int8_t, 256> kHexDigitValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (uint8_t digit = 0; digit < 16; ++digit)
        values[static_cast<unsigned char>(HexDigit(digit))] = static_cast<int8_t>(digit);
    return values;
}();

// Two digits a byte, high half first, nothing between: "0C52".
inline std::string HexBytes(std::span<const uint8_t> bytes) {
    std::string text(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = HexDigit(static_cast<uint8_t>(bytes[i] >> 4));
        text[2 * i + 1] = HexDigit(bytes[i]);
    }
    return text;
}

// `\x` and the two digits of `b`: how a byte shows that has no escape of its own.
inline void AppendByteEscape(std::string &out, uint8_t b) {
    out += {'\\', 'x', HexDigit(static_cast<uint8_t>(b >> 4)), HexDigit(b)};
}

} // namespace quorvel::text
