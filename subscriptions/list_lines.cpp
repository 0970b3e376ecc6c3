/*
 * Reads and rebuilds the subscription list: selection and line helpers, reading the selected
 * line's identity, and refilling the list from the Subscriptions registry with the selection kept
 * on the same identity. Line text crosses as Latin-1, one character per byte.
 */
#include "list_lines.h"

#include "line_text.h"
#include "subscription_data.h"

#include <QListWidget>
#include <QStringList>

#include <stdexcept>

namespace quorvel::subscriptions {

namespace {

QString toDisplay(const std::string &text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

int SelectedIndex(const QListWidget &list) {
    const auto selected = list.selectionModel()->selectedIndexes();
    // Only the first selected row counts; -1 when nothing is selected.
    return selected.isEmpty() ? -1 : selected.first().row();
}

void SelectLine(QListWidget &list, int index) {
    if (index >= 0 && index < list.count())
        list.setCurrentRow(index, QItemSelectionModel::ClearAndSelect);
}

void AppendLine(QListWidget &list, const std::string &text) {
    list.addItem(toDisplay(text));
}

void ReplaceLine(QListWidget &list, std::size_t index, const std::string &text) {
    QListWidgetItem *line = index < static_cast<std::size_t>(list.count())
                                ? list.item(static_cast<int>(index))
                                : nullptr;
    if (!line)
        throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
    line->setText(toDisplay(text));
}

std::string LineText(const QListWidget &list, int index) {
    return list.item(index)->text().toLatin1().toStdString();
}

uint32_t SelectedContextOf(const QListWidget &subList) {
    const int selected = SelectedIndex(subList);
    if (selected < 0)
        return 0;
    return ContextFromLine(LineText(subList, selected));
}

void RefreshSubListOf(QListWidget &subList, uint32_t selected) {
    subList.clear();
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(Subscriptions.count()));
    for (std::size_t position = 0; position < Subscriptions.count(); ++position)
        lines.append(toDisplay(SubscriptionText(*Subscriptions.at(position))));
    // Added in one call after clearing, rather than line by line.
    subList.addItems(lines);
    if (selected == 0)
        return;
    if (const auto position = Subscriptions.findByIdentity(selected))
        SelectLine(subList, static_cast<int>(*position));
}

} // namespace quorvel::subscriptions
