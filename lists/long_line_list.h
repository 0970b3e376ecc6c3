#pragma once

#include <QListWidget>
#include <QStyledItemDelegate>

namespace quorvel::lists {

// Draws list lines of one text line each, and never measures or lays out more of a line than can
// show: a subscription line can be hundreds of thousands of characters long, and its whole text
// stays in the list for reading back, copying and screen readers. A line wider than the list
// shows as much of its start as fits and its end with an ellipsis between, so the first bytes and
// the count and identity, or a card's name and device ID, stay in view: that end always whole, in
// a condensed form of the font where the list is too narrow for it in the font itself. Hovering
// over such a line shows it as a tooltip: its start, and the end of a very long line. Control
// characters are drawn as their escapes, and a backslash as \\, so that a line shows all of itself
// in any font and no two read alike; the text stays as it is.
class LongLineDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    // A line has its text and nothing else. The toolkit's own keeps what it read of the last
    // line until the next, so a line's text would stay shared and be copied whole at its next
    // change; and it turns line breaks into separators, a pass over the whole text at every paint.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
};

// Lets a screen reader read `line` as it is drawn, when its text holds control characters.
void ReadAsDrawn(QListWidgetItem &line);

// `text`, Latin-1 characters as a list line holds them, with each control character and the
// backslash as its escape (\n, \x01, \\), as a line shows it and a screen reader reads it.
QString VisibleText(QStringView text);

// A list of such lines. A changed text moves no other line, so it repaints that line alone instead
// of laying out the whole list again, which costs what the list holds. While it has the keyboard
// focus, a frame in the highlight colour runs round the inside of its lines' area.
class LongLineList final : public QListWidget {
public:
    explicit LongLineList(QWidget *parent);

protected:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles) override;
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
};

} // namespace quorvel::lists
