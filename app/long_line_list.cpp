#include "long_line_list.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

namespace quorvel::app {

namespace {

constexpr char16_t kEllipsis = u'\u2026';
// A tooltip shows this much of a longer line.
constexpr qsizetype kToolTipCharacters = 4000;
constexpr qsizetype kOneLineToolTip = 120;
constexpr int kFocusFrameWidth = 2;

// Bytes below 20 hexadecimal and 7F as their control pictures (U+2400 to U+241F, U+2421).
QChar drawnChar(QChar c) {
    const char16_t code = c.unicode();
    if (code < 0x20)
        return QChar(static_cast<char16_t>(0x2400 + code));
    if (code == 0x7F)
        return QChar(u'\u2421');
    return c;
}

QString drawnPart(QStringView part) {
    QString drawn(part.size(), Qt::Uninitialized);
    std::transform(part.begin(), part.end(), drawn.begin(), drawnChar);
    return drawn;
}

// How many characters of `part`, from its start, fill at most `width` pixels.
qsizetype fittingFromStart(QStringView part, const QFontMetrics &metrics, int width) {
    int used = 0;
    for (qsizetype i = 0; i < part.size(); ++i) {
        used += metrics.horizontalAdvance(drawnChar(part[i]));
        if (used > width)
            return i;
    }
    return part.size();
}

qsizetype fittingFromEnd(QStringView part, const QFontMetrics &metrics, int width) {
    int used = 0;
    for (qsizetype i = part.size(); i > 0; --i) {
        used += metrics.horizontalAdvance(drawnChar(part[i - 1]));
        if (used > width)
            return part.size() - i;
    }
    return part.size();
}

int textWidth(const QStyleOptionViewItem &option) {
    const QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    // The room does not depend on the text, but the style lays out the text it is given to
    // place it: one character stands in for a line that may be very long.
    QStyleOptionViewItem probe = option;
    probe.text = QStringLiteral("0");
    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &probe, option.widget);
    // The style draws the text inside these margins.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option.widget) + 1;
    return text.width() - 2 * margin;
}

int rowWidth(const QStyleOptionViewItem &option) {
    const auto *view = qobject_cast<const QAbstractItemView *>(option.widget);
    return view ? view->viewport()->width() : option.rect.width();
}

} // namespace

QString DrawnLine(const QString &text, const QFontMetrics &metrics, int width) {
    // No character is drawn narrower than one pixel, so a line of more than `width` characters
    // never fits, and only that many at either end can show.
    const qsizetype room = std::max(width, 1);
    if (text.size() <= room) {
        QString whole = drawnPart(text);
        if (metrics.horizontalAdvance(whole) <= width)
            return whole;
    }
    const QStringView start = QStringView(text).left(room);
    const QStringView end = QStringView(text).right(room);
    const int ellipsis = metrics.horizontalAdvance(QChar(kEllipsis));
    const int space = std::max(width - ellipsis, 0);

    // The end from its last "(" on, the count and identity of a subscription or the device ID of
    // a card, if that leaves room for a start; else as much of the end as half the space holds.
    qsizetype endLength = 0;
    const qsizetype open = end.lastIndexOf(u'(');
    if (open >= 0 && fittingFromEnd(end.mid(open), metrics, space * 2 / 3) == end.size() - open) {
        endLength = end.size() - open;
    } else {
        endLength = fittingFromEnd(end, metrics, space / 2);
        // Not in the middle of a word: from just after a blank, when there is one.
        const qsizetype blank = end.right(endLength).indexOf(u' ');
        if (blank >= 0 && blank + 1 < endLength)
            endLength -= blank + 1;
    }
    const QStringView shownEnd = end.right(endLength);
    const int endWidth = metrics.horizontalAdvance(drawnPart(shownEnd));

    qsizetype startLength = fittingFromStart(start, metrics, space - endWidth);
    // A start cut inside a word (a byte of a dump, say) ends at the blank before that word.
    if (startLength < start.size() && start[startLength] != u' ') {
        const qsizetype blank = start.left(startLength).lastIndexOf(u' ');
        if (blank > 0)
            startLength = blank;
    }
    QString shown = drawnPart(start.left(startLength));
    while (shown.endsWith(u' '))
        shown.chop(1);
    if (!shown.isEmpty())
        shown += u' ';
    shown += QChar(kEllipsis);
    if (!shownEnd.startsWith(u' '))
        shown += u' ';
    shown += drawnPart(shownEnd);
    return shown;
}

void LongLineDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const {
    QStyleOptionViewItem line = option;
    initStyleOption(&line, index);
    line.text = DrawnLine(line.text, line.fontMetrics, textWidth(line));
    line.textElideMode = Qt::ElideNone;
    const QStyle *style = line.widget ? line.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &line, painter, line.widget);
}

QSize LongLineDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    // One text line high, as wide as the list: lines are shortened, never scrolled sideways.
    return {rowWidth(option), option.fontMetrics.height()};
}

void LongLineDelegate::initStyleOption(QStyleOptionViewItem *option,
                                       const QModelIndex &index) const {
    option->index = index;
    option->features |= QStyleOptionViewItem::HasDisplay;
    option->text = index.data(Qt::DisplayRole).toString();
    option->styleObject = nullptr;
}

bool LongLineDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view,
                                 const QStyleOptionViewItem &option, const QModelIndex &index) {
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QStyleOptionViewItem line = option;
    initStyleOption(&line, index);
    const QString drawn = DrawnLine(line.text, line.fontMetrics, textWidth(line));
    if (drawn.size() == line.text.size() && !drawn.contains(QChar(kEllipsis))) {
        QToolTip::hideText(); // the line shows all of itself
        return true;
    }
    QString shown = drawnPart(QStringView(line.text).left(kToolTipCharacters));
    if (line.text.size() > kToolTipCharacters)
        shown += QChar(kEllipsis);
    // Plain text, as a card name may look like markup; one line when short, else wrapped at the
    // blanks.
    const QString layout =
        shown.size() <= kOneLineToolTip ? QStringLiteral("pre") : QStringLiteral("pre-wrap");
    QToolTip::showText(
        event->globalPos(),
        QStringLiteral("<p style=\"white-space:%1\">%2</p>").arg(layout, shown.toHtmlEscaped()),
        view, view->visualRect(index));
    return true;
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

void LongLineList::paintEvent(QPaintEvent *event) {
    QListWidget::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(viewport());
    const int inset = kFocusFrameWidth / 2;
    painter.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), kFocusFrameWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(viewport()->rect().adjusted(inset, inset, -inset, -inset));
}

void LongLineList::focusInEvent(QFocusEvent *event) {
    QListWidget::focusInEvent(event);
    viewport()->update();
}

void LongLineList::focusOutEvent(QFocusEvent *event) {
    QListWidget::focusOutEvent(event);
    viewport()->update();
}

} // namespace quorvel::app
