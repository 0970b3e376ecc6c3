// The line of one card in the device list. For any query result, device id, reported name size
// and name buffer, DeviceLine reads nothing past the 256-byte buffer and makes the line the rules
// give: "[card] " then "???" for a failed query; otherwise the name of size - 1 characters (at
// most 255, "???" for size 0) and the id in at least four upper-case hexadecimal digits within
// parentheses.
// Input: card, result, device id and name size (32 bits each, little-endian), then the name
// buffer's bytes; what the input does not reach holds zeros.

#include "card_listing.h"
#include "fuzz_check.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using quorvel::kCardNameCapacity;
using quorvel::driver::DeviceLine;

struct Answer {
    int32_t card = 0;
    int32_t result = 0;
    uint32_t deviceId = 0;
    uint32_t nameSize = 0;
};

Answer answerOf(const uint8_t *data, std::size_t size) {
    uint8_t header[16] = {};
    std::memcpy(header, data, std::min(size, sizeof header));
    uint32_t words[4] = {};
    for (std::size_t word = 0; word < 4; ++word)
        for (std::size_t i = 0; i < 4; ++i)
            words[word] |= uint32_t{header[4 * word + i]} << (8 * i);
    Answer answer;
    std::memcpy(&answer.card, &words[0], 4);
    std::memcpy(&answer.result, &words[1], 4);
    answer.deviceId = words[2];
    answer.nameSize = words[3];
    return answer;
}

std::string idText(uint32_t deviceId) {
    char digits[8];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), deviceId, 16).ptr;
    std::string text(digits, end);
    for (char &c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const Answer answer = answerOf(data, size);
    // On the heap and exactly the buffer's size, so that a read past it is caught.
    const auto name = std::make_unique<char[]>(kCardNameCapacity);
    if (size > 16)
        std::memcpy(name.get(), data + 16, std::min<std::size_t>(size - 16, kCardNameCapacity));
    const auto &buffer = *reinterpret_cast<const char(*)[kCardNameCapacity]>(name.get());

    const std::string line =
        DeviceLine(answer.card, answer.result, answer.deviceId, answer.nameSize, buffer);

    const std::string prefix = "[" + std::to_string(answer.card) + "] ";
    QUORVEL_FUZZ_CHECK(line.starts_with(prefix));
    if (answer.result == 0) {
        QUORVEL_FUZZ_CHECK(line == prefix + "???");
        return 0;
    }
    QUORVEL_FUZZ_CHECK(line.ends_with(")"));
    const std::string shown =
        answer.nameSize == 0
            ? std::string("???")
            : std::string(name.get(), std::min<uint32_t>(answer.nameSize, kCardNameCapacity) - 1);
    QUORVEL_FUZZ_CHECK(line == prefix + shown + "(" + idText(answer.deviceId) + ")");
    return 0;
}
