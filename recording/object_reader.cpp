#include "object_reader.h"

#include <charconv>
#include <optional>
#include <utility>

namespace quorvel::recording::detail {

namespace {

// Where an integer token of a line ends, and what is wrong with it, if anything: JSON's integers
// and no other number, within 64 bits.
struct IntegerToken {
    size_t end = 0;
    std::optional<std::pair<std::string, size_t>> fault; // message and offset
};

IntegerToken readIntegerToken(std::string_view line, size_t start, int64_t *value) {
    const auto digitAt = [&](size_t index) {
        return index < line.size() && line[index] >= '0' && line[index] <= '9';
    };
    size_t i = start + (line[start] == '-' ? 1 : 0);
    const auto faultAt = [&](const char *message, size_t at) {
        return IntegerToken{i, std::pair{std::string(message), at}};
    };
    if (!digitAt(i))
        return faultAt("not JSON: a digit is expected", i);
    if (line[i] == '0') {
        ++i;
    } else {
        while (digitAt(i))
            ++i;
    }
    if (i < line.size() && (line[i] == '.' || line[i] == 'e' || line[i] == 'E'))
        return faultAt("numbers in a recording are integers", i);
    if (digitAt(i))
        return faultAt("not JSON: a number does not start with 0", i);
    int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(line.data() + start, line.data() + i, parsed);
    if (ec != std::errc{} || end != line.data() + i)
        return faultAt("the number is too large", start);
    if (value)
        *value = parsed;
    return {i, std::nullopt};
}

// Finds the first fault of a line that simdjson refused, or whose object holds a value this
// format does not take, for a message that says where it is. Only the faults the parser cannot
// place are looked for; any other gets the parser's own message.
std::optional<std::pair<std::string, size_t>> locateFault(std::string_view line) {
    int depth = 0;
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\')
                    ++i;
            }
            if (i >= line.size())
                return std::pair{"not JSON: the string has no closing quote", line.size()};
            ++i;
        } else if (c == '{' || c == '[') {
            if (depth > 0)
                return std::pair{"a value here is a string, an integer, true or false", i};
            ++depth;
            ++i;
        } else if (c == '}' && depth == 1) {
            for (++i; i < line.size() && isBlank(line[i]);)
                ++i;
            if (i < line.size())
                return std::pair{"not JSON: nothing may follow the object on its line", i};
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const IntegerToken token = readIntegerToken(line, i, nullptr);
            if (token.fault)
                return token.fault;
            i = token.end;
        } else if (line.substr(i, 4) == "null") {
            return std::pair{"a value here is a string, an integer, true or false", i};
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

} // namespace

bool ObjectReader::fail(const std::string &message, size_t at) {
    error_ = message + " (column " + std::to_string(at + 1) + ")";
    return false;
}

bool ObjectReader::failLocated(simdjson::error_code code) {
    if (const auto fault = locateFault(line_))
        return fail(fault->first, fault->second);
    error_ = std::string("not JSON: ") + simdjson::error_message(code);
    return false;
}

} // namespace quorvel::recording::detail
