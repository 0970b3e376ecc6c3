/*
 * Builds a 256-entry escape table once and maps each character of 8-bit or UTF-16 text through it;
 * characters with an empty entry are kept as they are.
 */
#include "escapes.h"

#include "hex_digits.h"

#include <array>
#include <type_traits>
#include <utility>

namespace quorvel::text {

std::string_view CharacterEscape(unsigned char c) {
    // The lambda runs once, on first use, and C++ makes this static initialisation thread-safe.
    static const auto escapes = [] {
        std::array<std::string, 256> table;
        const auto escape = [&](unsigned char code) { AppendByteEscape(table[code], code); };
        for (unsigned code = 0; code < 0x20; ++code)
            escape(static_cast<unsigned char>(code));
        for (unsigned code = 0x7F; code < 0xA0; ++code)
            escape(static_cast<unsigned char>(code));
        const std::pair<char, char> named[] = {{'\a', 'a'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'},
                                               {'\v', 'v'}, {'\f', 'f'}, {'\r', 'r'}};
        // These overwrite the \x entries for the seven named codes, so they must come after the
        // loops.
        for (const auto &[code, letter] : named)
            table[static_cast<unsigned char>(code)] = {'\\', letter};
        table['\\'] = "\\\\";
        return table;
    }();
    return escapes[c];
}

namespace {

template <typename Char> std::basic_string<Char> visibleText(std::basic_string_view<Char> text) {
    std::basic_string<Char> shown;
    shown.reserve(text.size());
    for (const Char c : text) {
        const auto code = static_cast<std::make_unsigned_t<Char>>(c);
        const std::string_view escape =
            code < 0x100 ? CharacterEscape(static_cast<unsigned char>(code)) : std::string_view();
        if (escape.empty())
            shown += c;
        else
            shown.append(escape.begin(), escape.end());
    }
    return shown;
}

} // namespace

std::string VisibleText(std::string_view text) {
    return visibleText(text);
}

std::u16string VisibleText(std::u16string_view text) {
    return visibleText(text);
}

} // namespace quorvel::text
