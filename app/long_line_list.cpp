#include "long_line_list.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>

namespace quorvel::app {

namespace {

// No character is drawn narrower than one pixel, so `width` characters fill a row that wide.
QString visiblePart(const QString &text, int width) {
    const qsizetype room = std::max(width, 1);
    return text.size() > room ? text.left(room) : text;
}

int rowWidth(const QStyleOptionViewItem &option) {
    const auto *view = qobject_cast<const QAbstractItemView *>(option.widget);
    return view ? view->viewport()->width() : option.rect.width();
}

} // namespace

void LongLineDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const {
    QStyleOptionViewItem line = option;
    initStyleOption(&line, index);
    line.text = visiblePart(line.text, line.rect.width());
    line.textElideMode = Qt::ElideNone;
    const QStyle *style = line.widget ? line.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &line, painter, line.widget);
}

QSize LongLineDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    // One text line high, as wide as the list: lines are clipped, never scrolled sideways.
    return {rowWidth(option), option.fontMetrics.height()};
}

LongLineList::LongLineList(QWidget *parent) : QListWidget(parent) {
    // Every line is one text line high: the list never measures a line to place the others.
    setUniformItemSizes(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideNone);
    setItemDelegate(new LongLineDelegate(this));
}

void LongLineList::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                               const QList<int> &roles) {
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

} // namespace quorvel::app
