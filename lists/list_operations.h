#pragma once

#include <QString>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class QListWidget;

namespace quorvel::lists {

// The line operations the program relies on, for a single-selection list whose lines are texts of
// 8-bit characters (shown as Latin-1).

// The position of the selected line, or -1 when no line is selected.
int SelectedIndex(const QListWidget &list);
// Selects line `index`; an index that names no line changes nothing.
void SelectLine(QListWidget &list, int index);
void AppendLine(QListWidget &list, const std::string &text);
// Line `index` is changed by `change`, which rewrites the text it is given; the other lines and
// the selection stay as they were. While it runs, the text is out of the list, so a text that
// nothing else shares is changed where it is, without a copy.
void ChangeLine(QListWidget &list, std::size_t index, const std::function<void(QString &)> &change);
std::string LineText(const QListWidget &list, int index);

// A line's text as the list holds it: each byte one Latin-1 character.
QString ShownText(std::string_view text);

} // namespace quorvel::lists
