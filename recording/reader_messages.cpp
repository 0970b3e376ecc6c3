/*
 * Builds the pieces of the reader's messages: values escaped and cut short, keys quoted, a place
 * as file and line, and a read failure with the system's own text.
 */
#include "reader_messages.h"

#include <cstring>

namespace quorvel::recording::detail {

std::string shown(std::string_view text) {
    constexpr size_t kMostShown = 40;
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < kMostShown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Quotes and backslashes are escaped too, so the shown text's own quotes stay unambiguous;
        // a line feed, byte 0x0A, shows as \x0A.
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
            constexpr char kDigits[] = "0123456789ABCDEF";
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
    }
    // Only text longer than 40 bytes gets "...", so exactly 40 is shown whole.
    if (text.size() > kMostShown)
        out += "...";
    return out + "\"";
}

std::string quotedKey(std::string_view key) {
    // Unlike shown(), the key goes in as it is, neither escaped nor cut short.
    return "\"" + std::string(key) + "\"";
}

std::string at(std::string_view fileName, size_t line, const std::string &message) {
    return std::string(fileName) + ":" + std::to_string(line) + ": " + message;
}

std::string cannotRead(std::string_view fileName, int error) {
    // The error is an errno value, turned into text by strerror.
    return "\"" + std::string(fileName) + "\" cannot be read: " + std::strerror(error);
}

} // namespace quorvel::recording::detail
