// The PPI box reading. For any text, TextToInt32 either returns the value that the accepted
// grammar gives the text, or throws EConvertError quoting it; it never fails any other way.
// Input: the text itself.

#include "conversions.h"
#include "fuzz_check.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// Reads all of `digits` as a number of type T in `base`, or nothing.
template <typename T> std::optional<T> wholeNumber(std::string_view digits, int base) {
    T value{};
    const char *end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
    if (digits.empty() || error != std::errc{} || stop != end)
        return std::nullopt;
    return value;
}

// The grammar, read here with the standard library's number reading: leading blanks, then
// either a hexadecimal bit pattern of at most 32 bits after "$", "x", "X", "0x" or "0X", or a
// decimal number in range with an optional sign.
std::optional<int32_t> accepted(std::string_view text) {
    const std::size_t start = text.find_first_not_of(' ');
    std::string_view rest =
        start == std::string_view::npos ? std::string_view{} : text.substr(start);

    std::size_t prefix = 0;
    if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X'))
        prefix = 1;
    else if (rest.starts_with("0x") || rest.starts_with("0X"))
        prefix = 2;
    if (prefix > 0) {
        // from_chars takes no sign for an unsigned number.
        if (const auto pattern = wholeNumber<uint32_t>(rest.substr(prefix), 16))
            return static_cast<int32_t>(*pattern);
        return std::nullopt;
    }
    // from_chars takes a minus sign but no plus sign.
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
        if (rest.starts_with('-'))
            return std::nullopt;
    }
    return wholeNumber<int32_t>(rest, 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::optional<int32_t> expected = accepted(text);
    try {
        const int32_t value = quorvel::subscriptions::TextToInt32(text);
        QUORVEL_FUZZ_CHECK(expected.has_value());
        QUORVEL_FUZZ_CHECK(value == *expected);
    } catch (const quorvel::subscriptions::EConvertError &error) {
        QUORVEL_FUZZ_CHECK(!expected.has_value());
        QUORVEL_FUZZ_CHECK(quorvel::fuzz::IsMessage(
            error.what(), "'" + std::string(text) + "' is not a valid integer value"));
    }
    return 0;
}
