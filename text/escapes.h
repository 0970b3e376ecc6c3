#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

// How character `c` of a name shows, when it does not show as itself: a control character
// (below 20 hexadecimal, 7F, and 80 to 9F), which no font draws, as its C escape (\t, \n, ...) or
// \x and two hexadecimal digits (\x01); the backslash as \\, so that no two names read alike (a
// tab and a backslash followed by t). Empty for any other character, which shows as itself.
std::string_view CharacterEscape(unsigned char c);

// `text`, 8-bit characters, with each character that has an escape shown as its escape: the
// text of a line as the window draws it, a screen reader reads it and the probe prints it.
std::string VisibleText(std::string_view text);
// The same of UTF-16 text, such as a file's name: a character above FF has no escape and shows as
// itself.
std::u16string VisibleText(std::u16string_view text);

} // namespace quorvel::text
