/*
 * Builds and checks the text of subscription lines, a fixed start and end around a hex dump of the
 * capture buffer, written straight into a char or UTF-16 buffer. SubscriptionTextFrame formats the
 * start and end once. writeLine copies them around HexDump, and ContextFromLine reads the identity
 * back from the end of a line. Buffer bytes are read one relaxed atomic load at a time.
 */
#include "line_text.h"

#include "conversions.h"
#include "hex_digits.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>

namespace quorvel::subscriptions {

namespace {

// The two digits of every byte value, so that a byte of a dump costs one look-up and no call: a
// line of 100,000 PPIs is 300,000 bytes, dumped at every interrupt.
constexpr std::array<std::array<char, 2>, 256> kDigitPairs = [] {
    // Built at compile time, one entry per byte value, indexed by the byte itself.
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t b = 0; b < pairs.size(); ++b)
        pairs[b] = {text::HexDigit(static_cast<uint8_t>(b >> 4)),
                    text::HexDigit(static_cast<uint8_t>(b))};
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

uint8_t sharedByte(const uint8_t &shared) {
    // The const_cast only lets atomic_ref view the byte; the load is relaxed, so it implies no
    // ordering with the other bytes.
    return std::atomic_ref<uint8_t>(const_cast<uint8_t &>(shared)).load(std::memory_order_relaxed);
}

template <typename Char> void writePair(Char *out, uint8_t b) {
    if constexpr (sizeof(Char) == 1)
        std::memcpy(out, kDigitPairs[b].data(), 2);
    else
        std::memcpy(out, kWideDigitPairs[b].data(), 4);
}

template <typename Char> void writeDump(Char *out, std::span<const uint8_t> bytes) {
    for (const uint8_t &shared : bytes) {
        writePair(out, sharedByte(shared));
        out[2] = Char(' ');
        out += 3;
    }
}

template <typename Char> Char *writeAscii(Char *out, std::string_view text) {
    for (const char c : text)
        *out++ = static_cast<Char>(c);
    return out;
}

template <typename Char>
void writeLine(Char *out, const SubscriptionTextFrame &frame, std::span<const uint8_t> data) {
    out = writeAscii(out, frame.start());
    // HexDump returns no end, so the end part is placed three characters per byte past the start
    // part.
    HexDump(out, data);
    writeAscii(out + 3 * data.size(), frame.end());
}

// Upper-case hexadecimal without leading zeros; where it ends.
char *writeIdentity(char *out, char *last, uint32_t identity) {
    // to_chars writes lowercase hex digits, which are raised below.
    char *end = std::to_chars(out, last, identity, 16).ptr;
    for (char *c = out; c != end; ++c)
        if (*c >= 'a' && *c <= 'f')
            *c = static_cast<char>(*c - 'a' + 'A');
    return end;
}

} // namespace

void HexDump(char *out, std::span<const uint8_t> bytes) {
    writeDump(out, bytes);
}

void HexDump(char16_t *out, std::span<const uint8_t> bytes) {
    writeDump(out, bytes);
}

bool ShowsHexDump(const char16_t *dump, std::span<const uint8_t> bytes) {
    for (const uint8_t &shared : bytes) {
        // Stops at the first byte whose digits or blank differ; no bytes at all gives true.
        if (std::memcmp(dump, kWideDigitPairs[sharedByte(shared)].data(), 4) != 0 ||
            dump[2] != u' ')
            return false;
        dump += 3;
    }
    return true;
}

std::string IdentityText(uint32_t identity) {
    char digits[8];
    // Eight digits suffice for any 32-bit value.
    return {digits, writeIdentity(std::begin(digits), std::end(digits), identity)};
}

SubscriptionTextFrame::SubscriptionTextFrame(int32_t cardIndex, uint32_t ppiCount,
                                             uint32_t identity) {
    char *out = std::to_chars(start_.data(), start_.data() + start_.size(), cardIndex).ptr;
    *out++ = ':';
    *out++ = ' ';
    // Example: card -1 gives "-1: ", four characters.
    startSize_ = static_cast<std::size_t>(out - start_.data());

    char *const last = end_.data() + end_.size();
    out = end_.data();
    *out++ = '(';
    out = std::to_chars(out, last, ppiCount).ptr;
    *out++ = ')';
    *out++ = ' ';
    *out++ = '<';
    out = writeIdentity(out, last, identity);
    *out++ = '>';
    endSize_ = static_cast<std::size_t>(out - end_.data());
}

std::string SubscriptionText(int32_t cardIndex, uint32_t ppiCount, std::span<const uint8_t> data,
                             uint32_t identity) {
    const SubscriptionTextFrame frame(cardIndex, ppiCount, identity);
    // Sized exactly, so writeLine fills every character once.
    std::string text(frame.lineSize(data.size()), ' ');
    writeLine(text.data(), frame, data);
    return text;
}

void WriteSubscriptionText(char16_t *out, const SubscriptionTextFrame &frame,
                           std::span<const uint8_t> data) {
    writeLine(out, frame, data);
}

int32_t LastCharPos(char ch, std::string_view text, int32_t limit) {
    if (limit <= 0)
        return 0;
    // Example: '<' in "a<b<c" with a large limit returns 4.
    std::size_t m = std::min(text.size(), static_cast<std::size_t>(limit));
    for (; m > 0; --m)
        if (text[m - 1] == ch)
            return static_cast<int32_t>(m);
    return 0;
}

uint32_t ContextFromLine(std::string_view line) {
    // Drops the final character, the closing '>' of a line this code writes.
    std::string_view text = line.substr(0, line.empty() ? 0 : line.size() - 1);
    const int32_t opening = LastCharPos('<', text, std::numeric_limits<int32_t>::max());
    if (opening > 0)
        text.remove_prefix(static_cast<std::size_t>(opening));
    return HexTextToUInt32(text);
}

} // namespace quorvel::subscriptions
