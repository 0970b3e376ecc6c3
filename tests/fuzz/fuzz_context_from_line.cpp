// The panel identity read back from a subscription line. For any line, ContextFromLine either
// returns the hexadecimal number after its last "<" (without the final character), or throws
// EConvertError quoting that text with "$" in front. And for any card, count, capture bytes and
// identity, it reads back the identity from the line SubscriptionText makes of them.
// Input: the line itself; read again as card (int32), count (uint32) and identity (uint32), all
// little-endian, then the capture bytes, when it is long enough.

#include "conversions.h"
#include "fuzz_check.h"
#include "line_text.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace {

using quorvel::subscriptions::ContextFromLine;
using quorvel::subscriptions::EConvertError;
using quorvel::subscriptions::SubscriptionText;

// The text that holds the identity: after the last "<" of the line less its final character.
std::string_view identityText(std::string_view line) {
    std::string_view text = line.substr(0, line.empty() ? 0 : line.size() - 1);
    if (const std::size_t bracket = text.rfind('<'); bracket != std::string_view::npos)
        text.remove_prefix(bracket + 1);
    return text;
}

// One or more hexadecimal digits worth at most FFFFFFFF, read with the standard library.
std::optional<uint32_t> hexNumber(std::string_view digits) {
    uint32_t value = 0;
    const char *end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
    if (digits.empty() || error != std::errc{} || stop != end)
        return std::nullopt;
    return value;
}

void checkAnyLine(std::string_view line) {
    const std::string_view text = identityText(line);
    const std::optional<uint32_t> expected = hexNumber(text);
    try {
        const uint32_t identity = ContextFromLine(line);
        QUORVEL_FUZZ_CHECK(expected.has_value());
        QUORVEL_FUZZ_CHECK(identity == *expected);
    } catch (const EConvertError &error) {
        QUORVEL_FUZZ_CHECK(!expected.has_value());
        QUORVEL_FUZZ_CHECK(quorvel::fuzz::IsMessage(
            error.what(), "'$" + std::string(text) + "' is not a valid integer value"));
    }
}

template <typename T> T littleEndian(const uint8_t *bytes) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= uint32_t{bytes[i]} << (8 * i);
    T result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

void checkRoundTrip(std::span<const uint8_t> input) {
    constexpr std::size_t kHeader = 12;
    if (input.size() < kHeader)
        return;
    const auto card = littleEndian<int32_t>(input.data());
    const auto count = littleEndian<uint32_t>(input.data() + 4);
    const auto identity = littleEndian<uint32_t>(input.data() + 8);
    const std::string line = SubscriptionText(card, count, input.subspan(kHeader), identity);
    QUORVEL_FUZZ_CHECK(line.starts_with(std::to_string(card) + ": "));
    QUORVEL_FUZZ_CHECK(line.ends_with(">"));
    QUORVEL_FUZZ_CHECK(ContextFromLine(line) == identity);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    checkAnyLine({reinterpret_cast<const char *>(data), size});
    checkRoundTrip({data, size});
    return 0;
}
