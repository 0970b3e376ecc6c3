#pragma once

#include <QListWidget>
#include <QStyledItemDelegate>

namespace quorvel::app {

// Draws list lines of one text line each, clipped at the right edge, and never measures or lays
// out more of a line than can show: a subscription line can be hundreds of thousands of
// characters long, and its whole text stays in the list for reading back.
class LongLineDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// A list of such lines. A changed text moves no other line, so it repaints that line alone instead
// of laying out the whole list again, which costs what the list holds.
class LongLineList final : public QListWidget {
public:
    explicit LongLineList(QWidget *parent);

protected:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles) override;
};

} // namespace quorvel::app
