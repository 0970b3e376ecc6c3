#include "line_text.h"

#include "conversions.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>

namespace quorvel::subscriptions {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// The two digits of every byte value, so that a byte of a dump costs one look-up and no call: a
// line of 100,000 PPIs is 300,000 bytes, dumped at every interrupt.
constexpr std::array<std::array<char, 2>, 256> kDigitPairs = [] {
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t b = 0; b < pairs.size(); ++b)
        pairs[b] = {kDigits[b >> 4], kDigits[b & 0x0F]};
    return pairs;
}();

// The same as the list holds them, two UTF-16 characters.
constexpr std::array<std::array<char16_t, 2>, 256> kWideDigitPairs = [] {
    std::array<std::array<char16_t, 2>, 256> pairs{};
    for (std::size_t b = 0; b < pairs.size(); ++b)
        pairs[b] = {static_cast<char16_t>(kDigitPairs[b][0]),
                    static_cast<char16_t>(kDigitPairs[b][1])};
    return pairs;
}();

// Writes the digits of `bytes` into `out`, three characters per byte, whose blanks are already
// there.
template <typename Char> void writeDigits(Char *out, std::span<const uint8_t> bytes) {
    for (const uint8_t &shared : bytes) {
        const uint8_t b =
            std::atomic_ref<uint8_t>(const_cast<uint8_t &>(shared)).load(std::memory_order_relaxed);
        if constexpr (sizeof(Char) == 1)
            std::memcpy(out, kDigitPairs[b].data(), 2);
        else
            std::memcpy(out, kWideDigitPairs[b].data(), 4);
        out += 3;
    }
}

} // namespace

char HexDigit(uint8_t b) {
    return kDigits[b & 0x0F];
}

void AppendHexDump(std::string &text, std::span<const uint8_t> bytes) {
    const std::size_t start = text.size();
    text.resize(start + 3 * bytes.size(), ' ');
    writeDigits(text.data() + start, bytes);
}

void OverwriteHexDump(char16_t *out, std::span<const uint8_t> bytes) {
    writeDigits(out, bytes);
}

std::string HexDump(std::span<const uint8_t> bytes) {
    // Made at its full size at once: for a few bytes that is most of the work.
    std::string text(3 * bytes.size(), ' ');
    writeDigits(text.data(), bytes);
    return text;
}

std::string IdentityText(uint32_t identity) {
    char digits[8];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), identity, 16).ptr;
    std::string text(digits, end);
    for (char &c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string SubscriptionTextStart(int32_t cardIndex) {
    return std::to_string(cardIndex) + ": ";
}

std::string SubscriptionTextEnd(uint32_t ppiCount, uint32_t identity) {
    std::string end = "(";
    end += std::to_string(ppiCount);
    end += ") <";
    end += IdentityText(identity);
    end += '>';
    return end;
}

std::string SubscriptionText(int32_t cardIndex, uint32_t ppiCount, std::span<const uint8_t> data,
                             uint32_t identity) {
    const std::string end = SubscriptionTextEnd(ppiCount, identity);
    std::string text = SubscriptionTextStart(cardIndex);
    text.reserve(text.size() + 3 * data.size() + end.size());
    AppendHexDump(text, data);
    text += end;
    return text;
}

int32_t LastCharPos(char ch, std::string_view text, int32_t limit) {
    if (limit <= 0)
        return 0;
    std::size_t m = std::min(text.size(), static_cast<std::size_t>(limit));
    for (; m > 0; --m)
        if (text[m - 1] == ch)
            return static_cast<int32_t>(m);
    return 0;
}

uint32_t ContextFromLine(std::string_view line) {
    std::string_view text = line.substr(0, line.empty() ? 0 : line.size() - 1);
    const int32_t opening = LastCharPos('<', text, std::numeric_limits<int32_t>::max());
    if (opening > 0)
        text.remove_prefix(static_cast<std::size_t>(opening));
    return HexTextToUInt32(text);
}

} // namespace quorvel::subscriptions
