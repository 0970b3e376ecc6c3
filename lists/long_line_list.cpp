#include "long_line_list.h"

#include "escapes.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

namespace quorvel::lists {

namespace {

constexpr char16_t kEllipsis = u'\u2026';
// A tooltip shows this much of the start of a longer line,
constexpr qsizetype kToolTipCharacters = 4000;
// and the end of such a line from its last "(" within this many characters.
constexpr qsizetype kToolTipEndCharacters = 64;
constexpr qsizetype kOneLineToolTip = 120;
constexpr int kFocusFrameWidth = 2;

// How many characters of `part`, from its start, fill at most `width` pixels.
qsizetype fittingFromStart(QStringView part, const QFontMetricsF &metrics, qreal width) {
    qreal used = 0;
    for (qsizetype i = 0; i < part.size(); ++i) {
        used += metrics.horizontalAdvance(part[i]);
        if (used > width)
            return i;
    }
    return part.size();
}

qsizetype fittingFromEnd(QStringView part, const QFontMetricsF &metrics, qreal width) {
    qreal used = 0;
    for (qsizetype i = part.size(); i > 0; --i) {
        used += metrics.horizontalAdvance(part[i - 1]);
        if (used > width)
            return part.size() - i;
    }
    return part.size();
}

// The shortened line: the start, "…" (after a blank when the start ends between words), a blank
// and the end.
QString joined(QStringView start, bool startEndsWord, QStringView end) {
    QString shown;
    shown.reserve(start.size() + end.size() + 3);
    shown += start;
    if (startEndsWord && !start.isEmpty())
        shown += u' ';
    shown += QChar(kEllipsis);
    shown += u' ';
    shown += end;
    return shown;
}

struct Drawn {
    QString text;
    bool shortened = false;
    // The end a shortened line keeps whole, from its last "(" on, shows whole.
    bool endWhole = true;
};

// Where the end that a shortened line keeps whole begins in `end`, the last characters of a line:
// at its last "(", before the count and identity of a subscription or the device ID of a card;
// -1 for none.
qsizetype keptEndStart(QStringView end) {
    return end.lastIndexOf(u'(');
}

Drawn drawnLine(const QString &text, const QFontMetricsF &metrics, qreal width) {
    // No character is drawn narrower than one pixel, so a line of more than `width` characters
    // never fits, and only that many at either end can show.
    const qsizetype room = std::max(static_cast<qsizetype>(width), qsizetype{1});
    if (text.size() <= room) {
        QString whole = VisibleText(text);
        if (metrics.horizontalAdvance(whole) <= width)
            return {std::move(whole), false};
    }
    const QString start = VisibleText(QStringView(text).left(room));
    const QString end = VisibleText(QStringView(text).right(room));
    const qreal joints = metrics.horizontalAdvance(QStringLiteral(" \u2026 "));
    const qreal space = std::max(width - joints, qreal{0});

    // The end from its last "(" on, the count and identity of a subscription or the device ID of
    // a card, whole whenever it fits, the start taking what room it leaves; else, in a list too
    // narrow for it, as much of the end as half the space holds, from just after a blank when
    // there is one.
    qsizetype endLength = 0;
    const qsizetype open = keptEndStart(end);
    const bool endWhole = open >= 0 && fittingFromEnd(QStringView(end).mid(open), metrics, space) ==
                                           end.size() - open;
    if (endWhole) {
        endLength = end.size() - open;
    } else {
        endLength = fittingFromEnd(end, metrics, space / 2);
        const qsizetype blank = QStringView(end).right(endLength).indexOf(u' ');
        if (blank >= 0 && blank + 1 < endLength)
            endLength -= blank + 1;
    }
    QStringView shownEnd = QStringView(end).right(endLength);
    while (shownEnd.startsWith(u' '))
        shownEnd = shownEnd.mid(1);

    // As much of the start as fits. One that would end in the first character of a cut word
    // (half a byte of a dump) ends at the blank before it instead.
    qsizetype startLength =
        fittingFromStart(start, metrics, space - metrics.horizontalAdvance(shownEnd.toString()));
    const auto cutInWord = [&](qsizetype length) {
        return length > 0 && length < start.size() && start[length] != u' ' &&
               start[length - 1] != u' ';
    };
    if (startLength >= 2 && cutInWord(startLength) && start[startLength - 2] == u' ')
        startLength -= 1;
    // Measured whole, as the line is drawn: the sum of single characters can fall short of it.
    QString shown;
    for (;;) {
        QStringView shownStart = QStringView(start).left(startLength);
        while (shownStart.endsWith(u' '))
            shownStart.chop(1);
        shown = joined(shownStart, !cutInWord(startLength), shownEnd);
        if (metrics.horizontalAdvance(shown) <= width)
            break;
        if (startLength > 0)
            --startLength;
        else if (!shownEnd.isEmpty())
            shownEnd = shownEnd.mid(1); // a list too narrow even for the end
        else
            break;
    }
    return {std::move(shown), true, endWhole || open < 0};
}

// The line as it is drawn in `width` pixels: in `font`, or, when the end it keeps whole (a
// subscription's count and identity) is wider than the room it has there, in the least condensed
// form of `font` that holds it.
struct Shown {
    QFont font;
    Drawn drawn;
};

Shown shownLine(const QString &text, const QFont &font, qreal width) {
    Shown shown{font, drawnLine(text, QFontMetricsF(font), width)};
    for (const int stretch :
         {QFont::SemiCondensed, QFont::Condensed, QFont::ExtraCondensed, QFont::UltraCondensed}) {
        if (shown.drawn.endWhole)
            break;
        QFont condensed = font;
        condensed.setStretch(stretch);
        Drawn drawn = drawnLine(text, QFontMetricsF(condensed), width);
        if (drawn.endWhole)
            shown = {condensed, std::move(drawn)};
    }
    return shown;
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

QString VisibleText(QStringView text) {
    return QString::fromStdU16String(text::VisibleText(
        std::u16string_view(text.utf16(), static_cast<std::size_t>(text.size()))));
}

void ReadAsDrawn(QListWidgetItem &line) {
    QString drawn = VisibleText(line.text());
    if (drawn != line.text())
        line.setData(Qt::AccessibleTextRole, std::move(drawn));
}

void LongLineDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const {
    QStyleOptionViewItem line = option;
    initStyleOption(&line, index);
    Shown shown = shownLine(line.text, line.font, textWidth(line));
    line.font = shown.font;
    line.text = std::move(shown.drawn.text);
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
    if (!shownLine(line.text, line.font, textWidth(line)).drawn.shortened) {
        QToolTip::hideText(); // the line shows all of itself
        return true;
    }
    // A longer line shows its start and, as it is drawn, its end from its last "(": a
    // subscription's count and identity.
    QString shown = VisibleText(QStringView(line.text).left(kToolTipCharacters));
    if (line.text.size() > kToolTipCharacters) {
        const QStringView end = QStringView(line.text).right(kToolTipEndCharacters);
        const qsizetype open = keptEndStart(end);
        shown += QChar(kEllipsis);
        if (open >= 0) {
            shown += u' ';
            shown += VisibleText(end.mid(open));
        }
    }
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

} // namespace quorvel::lists
