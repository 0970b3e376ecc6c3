#pragma once

#include "quorvel_limits.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::subscriptions {

// A text that does not read as the number asked for.
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(std::string_view text);
};

// Reads a signed 32-bit integer the way the PPI box accepts it: leading spaces, then either an
// optional sign and decimal digits, or a hexadecimal number of at most 32 bits introduced by "$",
// "x", "X", "0x" or "0X" and taken as a bit pattern. Nothing may follow the digits.
int32_t TextToInt32(std::string_view text);

// Reads one or more hexadecimal digits (either case, leading zeros allowed) worth at most
// FFFFFFFF. Throws EConvertError naming the text with "$" in front.
uint32_t HexTextToUInt32(std::string_view digits);

} // namespace quorvel::subscriptions
