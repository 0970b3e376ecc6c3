/*
 * Moves list lines between 8-bit bytes and Latin-1 text (ShownText in, LineText out) and selects,
 * appends and rewrites lines of a QListWidget. ChangeLine lifts a line's text out of its item
 * while the caller rewrites it, then puts it back even when the rewrite throws.
 */
#include "list_operations.h"

#include <QListWidget>
#include <QScopeGuard>
#include <QSignalBlocker>

#include <stdexcept>

namespace quorvel::lists {

QString ShownText(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

int SelectedIndex(const QListWidget &list) {
    const auto selected = list.selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void SelectLine(QListWidget &list, int index) {
    if (index >= 0 && index < list.count())
        list.setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
}

void AppendLine(QListWidget &list, const std::string &text) {
    list.addItem(ShownText(text));
}

namespace {

// Any index at or past count(), such as 3 in a three-line list, throws std::out_of_range instead
// of yielding a null item.
QListWidgetItem &lineAt(QListWidget &list, std::size_t index) {
    QListWidgetItem *line = index < static_cast<std::size_t>(list.count())
                                ? list.item(static_cast<int>(index))
                                : nullptr;
    if (!line)
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    return *line;
}

} // namespace

void ChangeLine(QListWidget &list, std::size_t index,
                const std::function<void(QString &)> &change) {
    QListWidgetItem &line = lineAt(list, index);
    QString text = line.text();
    {
        // The view is not told: the text is back before anything is painted.
        const QSignalBlocker quiet(list.model());
        // This leaves `text` as the string's only holder, so change() edits it in place, and the
        // blocker keeps the model from announcing the empty state.
        line.setText(QString());
    }
    // Back also when the change fails half-way: a dump half rewritten is still the line.
    const auto putBack = qScopeGuard([&] { line.setText(std::move(text)); });
    change(text);
}

std::string LineText(const QListWidget &list, int index) {
    return list.item(index)->text().toLatin1().toStdString();
}

} // namespace quorvel::lists
