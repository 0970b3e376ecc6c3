/*
 * Small QListWidget helpers for selection and line text, converting text as Latin-1 in both
 * directions.
 */
#include "list_operations.h"

#include <QListWidget>

#include <stdexcept>

namespace quorvel::subscriptions {

QString ShownText(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

int SelectedIndex(const QListWidget &list) {
    const auto selected = list.selectionModel()->selectedIndexes();
    // -1 when no row is selected, else the first selected row.
    return selected.isEmpty() ? -1 : selected.first().row();
}

void SelectLine(QListWidget &list, int index) {
    // Indexes outside the list are ignored.
    if (index >= 0 && index < list.count())
        list.setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
}

void AppendLine(QListWidget &list, const std::string &text) {
    list.addItem(ShownText(text));
}

void ReplaceLine(QListWidget &list, std::size_t index, const std::string &text) {
    QListWidgetItem *line = index < static_cast<std::size_t>(list.count())
                                ? list.item(static_cast<int>(index))
                                : nullptr;
    // Reports the bad index instead of touching a null item.
    if (!line)
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    line->setText(ShownText(text));
}

std::string LineText(const QListWidget &list, int index) {
    // Latin-1 back to bytes, matching ShownText.
    return list.item(index)->text().toLatin1().toStdString();
}

} // namespace quorvel::subscriptions
