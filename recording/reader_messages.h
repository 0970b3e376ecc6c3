#pragma once

// The pieces of the reader's messages, so that every message shows keys, values and places
// the same way.

#include <string>
#include <string_view>

namespace quorvel::recording::detail {

// A key or value as a message shows it: printable ASCII as it is, other bytes as \xNN, and cut
// short, so a message stays one readable line whatever the file holds.
std::string shown(std::string_view text);

std::string quotedKey(std::string_view key);

// "FILE:LINE: message".
std::string at(std::string_view fileName, size_t line, const std::string &message);

std::string cannotRead(std::string_view fileName, int error);

} // namespace quorvel::recording::detail
