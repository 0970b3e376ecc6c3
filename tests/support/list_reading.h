#pragma once

#include <QList>
#include <QListWidget>
#include <QStringList>

namespace quorvel::testing {

// What a list shows, as a test reads it back.
inline QStringList LinesOf(const QListWidget &list) {
    QStringList lines;
    lines.reserve(list.count());
    for (int row = 0; row < list.count(); ++row)
        lines.append(list.item(row)->text());
    return lines;
}

inline QList<int> SelectedRows(const QListWidget &list) {
    QList<int> rows;
    for (const QModelIndex &index : list.selectionModel()->selectedIndexes())
        rows.append(index.row());
    return rows;
}

} // namespace quorvel::testing
