/*
 * Parses integers typed by the operator, either decimal with an optional sign or hexadecimal after
 * a prefix. It throws EConvertError naming the text when the text does not read as a number.
 */
#include "conversions.h"

#include <limits>

namespace quorvel::subscriptions {

EConvertError::EConvertError(std::string_view text)
    : std::runtime_error("'" + std::string(text) + "' is not a valid integer value") {}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Not a hexadecimal digit; the callers then reject the whole text.
    return -1;
}

// Hexadecimal digits worth at most 32 bits, or nothing.
bool readHex(std::string_view digits, uint32_t &value) {
    if (digits.empty())
        return false;
    uint64_t total = 0;
    for (char c : digits) {
        const int digit = hexValue(c);
        if (digit < 0)
            return false;
        total = total * 16 + static_cast<uint64_t>(digit);
        // Checked after each digit, so total is at most 0xFFFFFFFF before the next multiply and
        // cannot wrap its 64 bits; leading zeros cost nothing.
        if (total > std::numeric_limits<uint32_t>::max())
            return false;
    }
    value = static_cast<uint32_t>(total);
    return true;
}

bool readDecimal(std::string_view text, int32_t &value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return false;
    // The magnitude may reach 2147483648 only for a negative value.
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > limit)
            return false;
    }
    // Negated in 64 bits, since a magnitude of 2147483648 does not fit in int32_t.
    value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                     : static_cast<int32_t>(magnitude);
    return true;
}

} // namespace

int32_t TextToInt32(std::string_view text) {
    std::string_view rest = text;
    // Only blanks are skipped, and only in front: any trailing character makes the text fail.
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);

    std::string_view hexDigits;
    bool hex = true;
    if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X'))
        hexDigits = rest.substr(1);
    else if (rest.starts_with("0x") || rest.starts_with("0X"))
        hexDigits = rest.substr(2);
    else
        hex = false;

    if (hex) {
        uint32_t pattern = 0;
        if (readHex(hexDigits, pattern))
            return static_cast<int32_t>(pattern);
    } else {
        int32_t value = 0;
        if (readDecimal(rest, value))
            return value;
    }
    // The message quotes the text as it was given, leading spaces included.
    throw EConvertError(text);
}

uint32_t HexTextToUInt32(std::string_view digits) {
    uint32_t value = 0;
    if (!readHex(digits, value))
        throw EConvertError("$" + std::string(digits));
    return value;
}

} // namespace quorvel::subscriptions
