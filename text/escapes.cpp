#include "escapes.h"

#include "hex_digits.h"

#include <array>
#include <utility>

namespace quorvel::text {

std::string_view CharacterEscape(unsigned char c) {
    static const auto escapes = [] {
        std::array<std::string, 256> table;
        const auto escape = [&](unsigned char code) { AppendByteEscape(table[code], code); };
        for (unsigned code = 0; code < 0x20; ++code)
            escape(static_cast<unsigned char>(code));
        for (unsigned code = 0x7F; code < 0xA0; ++code)
            escape(static_cast<unsigned char>(code));
        const std::pair<char, char> named[] = {{'\a', 'a'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'},
                                               {'\v', 'v'}, {'\f', 'f'}, {'\r', 'r'}};
        for (const auto &[code, letter] : named)
            table[static_cast<unsigned char>(code)] = {'\\', letter};
        table['\\'] = "\\\\";
        return table;
    }();
    return escapes[c];
}

std::string VisibleText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const std::string_view escape = CharacterEscape(static_cast<unsigned char>(c));
        if (escape.empty())
            shown += c;
        else
            shown += escape;
    }
    return shown;
}

} // namespace quorvel::text
