// How a list line is drawn, read from what the list paints: a short line as it is, a line wider
// than its list with as much of its start as fits and its whole end, inside the list, control
// characters as their escapes in characters the font has; and what the list holds stays the whole
// text. Run again at a scale of 1.5.

#include "long_line_list.h"
#include "main_form.h"
#include "painted_text.h"

#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>
#include <string>
#include <utility>

using quorvel::lists::LongLineList;
using quorvel::lists::VisibleText;
using quorvel::testing::PaintedLine;

namespace {

constexpr char16_t kEllipsis = u'\u2026';

// A subscription line of card 0 with `ppis` PPIs whose bytes count up from 3, identity 5.
QString subscriptionLine(int ppis) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = "0: ";
    for (int i = 0; i < 3 * ppis; ++i) {
        const auto b = static_cast<unsigned char>(3 + 0x3B * i);
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
        text += ' ';
    }
    text += "(" + std::to_string(ppis) + ") <5>";
    return QString::fromLatin1(text);
}

// A subscription line of card 0 whose dump holds `ppis` PPIs as subscriptionLine's does, and whose
// count and identity are given.
QString subscriptionLine(int ppis, const QString &count, const QString &identity) {
    QString line = subscriptionLine(ppis);
    line.truncate(line.lastIndexOf(u'('));
    return line + u'(' + count + QStringLiteral(") <") + identity + u'>';
}

// A list as the window has it: its size, its font.
struct ShownList {
    ShownList() {
        list.setFont(quorvel::app::FormFont());
        list.resize(152, 136);
    }
    // `line` first, then `more` lines of its kind below it.
    void show(const QString &line, int more = 0) {
        list.addItem(line);
        for (int i = 0; i < more; ++i)
            list.addItem(line);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
    }
    LongLineList list{nullptr};
};

// The rightmost column of line `row` that is not the list's background, in the image's pixels,
// and the image's width. (Without the focus, whose frame runs along the edge.)
std::pair<int, int> inkRight(LongLineList &list, int row) {
    list.clearFocus();
    const QImage image = list.viewport()->grab().toImage();
    const QRect line = list.visualItemRect(list.item(row));
    const qreal ratio = image.devicePixelRatio();
    const QColor background = list.palette().color(QPalette::Base);
    int right = -1;
    for (int y = int(line.top() * ratio); y < int((line.bottom() + 1) * ratio); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) != background)
                right = std::max(right, x);
    return {right, image.width()};
}

} // namespace

class TestLongLineList : public QObject {
    Q_OBJECT

private slots:
    void drawnLine_data();
    void drawnLine();
    void countAndIdentityShow_data();
    void countAndIdentityShow();
    void toolTip_data();
    void toolTip();
    void readAsDrawn_data();
    void readAsDrawn();
    void focusShows();
};

void TestLongLineList::drawnLine_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("start"); // what the painted line starts with
    QTest::addColumn<QString>("end");   // and ends with; both empty: the whole line as it is
    QTest::addColumn<QString>("drawn"); // the whole painted line, when it is known in full

    QTest::newRow("short subscription line, unchanged")
        << QStringLiteral("0: 1F 00 A5 (1) <9A>") << QString() << QString()
        << QStringLiteral("0: 1F 00 A5 (1) <9A>");
    QTest::newRow("short device line, unchanged")
        << QStringLiteral("[0] Board A(0C52)") << QString() << QString()
        << QStringLiteral("[0] Board A(0C52)");
    QTest::newRow("2 PPIs: first bytes, count and identity")
        << subscriptionLine(2) << QStringLiteral("0: 03 3E") << QStringLiteral(" (2) <5>")
        << QString();
    QTest::newRow("4 PPIs") << subscriptionLine(4) << QStringLiteral("0: 03 3E")
                            << QStringLiteral(" (4) <5>") << QString();
    QTest::newRow("100,000 PPIs") << subscriptionLine(100000) << QStringLiteral("0: 03 3E")
                                  << QStringLiteral(" (100000) <5>") << QString();
    QTest::newRow("one-word name keeps its start")
        << QStringLiteral("[3] DigitalIOBoard_PCIe_RevB_SN00(0001)")
        << QStringLiteral("[3] DigitalIO") << QStringLiteral("\u2026 (0001)") << QString();
    QTest::newRow("one-word name of letters")
        << QStringLiteral("[3] abcdefghijklmnopqrstuvwxyz(0001)") << QStringLiteral("[3] abcdefgh")
        << QStringLiteral("\u2026 (0001)") << QString();
    QTest::newRow("one-word name of 255 characters")
        << QStringLiteral("[6] %1(ABCDE)").arg(QString(255, u'N')) << QStringLiteral("[6] NNNNNN")
        << QStringLiteral("\u2026 (ABCDE)") << QString();
    QTest::newRow("name of wide letters")
        << QStringLiteral("[4] %1(0C52)").arg(QString(40, u'W')) << QStringLiteral("[4] WWW")
        << QStringLiteral("\u2026 (0C52)") << QString();
    QTest::newRow("name with quotes and blanks keeps its closing parenthesis")
        << QStringLiteral("[2] Quote \"q\" and then some more words(0001)")
        << QStringLiteral("[2] Quote \"q\"") << QStringLiteral("\u2026 (0001)") << QString();
    QTest::newRow("name with a line break, drawn whole")
        << QStringLiteral("[0] Ctl\nB(0C52)") << QString() << QString()
        << QStringLiteral("[0] Ctl\\nB(0C52)");
    QTest::newRow("name with other control characters")
        << QString::fromLatin1("[1] \x01\t\x7F\x9B(1A2B)") << QString() << QString()
        << QStringLiteral("[1] \\x01\\t\\x7F\\x9B(1A2B)");
    QTest::newRow("backslash and t, unlike a tab")
        << QStringLiteral("[1] a\\tb(1A2B)") << QString() << QString()
        << QStringLiteral("[1] a\\\\tb(1A2B)");
    QTest::newRow("long name with a line break keeps its device ID")
        << QStringLiteral("[2] X\nY and a name that goes on and on(F00D)")
        << QStringLiteral("[2] X\\nY and") << QStringLiteral(" (F00D)") << QString();
}

void TestLongLineList::drawnLine() {
    QFETCH(QString, line);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, drawn);

    ShownList shown;
    shown.show(line);
    const QString painted = PaintedLine(shown.list, 0);

    if (!drawn.isEmpty())
        QCOMPARE(painted, drawn);
    if (!start.isEmpty()) {
        QVERIFY2(painted.startsWith(start), qPrintable(painted));
        QVERIFY2(painted.endsWith(end), qPrintable(painted));
        // The start is the line's own start, as it shows.
        const qsizetype cut = painted.indexOf(kEllipsis);
        QVERIFY2(cut > 0, qPrintable(painted));
        QVERIFY2(VisibleText(line).startsWith(painted.left(cut).trimmed()), qPrintable(painted));
    }
    // Every character drawn is one the font has, so none shows as an empty box.
    const QFontMetrics metrics(shown.list.font());
    for (const char32_t c : painted.toUcs4())
        QVERIFY2(
            metrics.inFontUcs4(c),
            qPrintable(QStringLiteral("U+%1 in %2").arg(uint(c), 4, 16, QChar(u'0')).arg(painted)));
    // Nothing is drawn up to the list's edge, where it would be cut off.
    const auto [right, width] = inkRight(shown.list, 0);
    QVERIFY(right > 0);
    QVERIFY2(
        right < width - 2 * shown.list.devicePixelRatioF(),
        qPrintable(QStringLiteral("ink up to %1 of %2: %3").arg(right).arg(width).arg(painted)));
    // The list holds the whole text, for reading back, copying and screen readers.
    QCOMPARE(shown.list.item(0)->text(), line);
}

void TestLongLineList::countAndIdentityShow_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("more");    // lines below it; enough for a vertical scroll bar
    QTest::addColumn<QString>("end"); // what the painted line must end with, after "… "

    const struct {
        const char *name;
        int ppis;
        const char *count;
        const char *identity;
    } lines[] = {{"1,000 PPIs, <106>", 1000, "1000", "106"},
                 {"100,000 PPIs, <2710>", 100000, "100000", "2710"},
                 {"largest count, <FFFFFFFF>", 4, "715827882", "FFFFFFFF"}};
    for (const auto &line : lines) {
        const QString text = subscriptionLine(line.ppis, QString::fromLatin1(line.count),
                                              QString::fromLatin1(line.identity));
        const QString end = QStringLiteral("(%1) <%2>").arg(line.count, line.identity);
        QTest::addRow("%s, no scroll bar", line.name) << text << 0 << end;
        QTest::addRow("%s, scroll bar", line.name) << text << 30 << end;
    }
    QTest::newRow("device line, scroll bar")
        << QStringLiteral("[12] A name long enough to be cut short(12345678)") << 30
        << QStringLiteral("(12345678)");
}

void TestLongLineList::countAndIdentityShow() {
    QFETCH(QString, line);
    QFETCH(int, more);
    QFETCH(QString, end);

    ShownList shown;
    shown.show(line, more);
    QCOMPARE(shown.list.verticalScrollBar()->isVisible(), more > 0);
    const QString painted = PaintedLine(shown.list, 0);
    QVERIFY2(painted.endsWith(QString(kEllipsis) + u' ' + end), qPrintable(painted));
    // What shows of the start is the line's own start.
    const QString start = painted.left(painted.indexOf(kEllipsis)).trimmed();
    QVERIFY2(line.startsWith(start), qPrintable(painted));
    const auto [right, width] = inkRight(shown.list, 0);
    QVERIFY2(
        right < width - 2 * shown.list.devicePixelRatioF(),
        qPrintable(QStringLiteral("ink up to %1 of %2: %3").arg(right).arg(width).arg(painted)));
}

void TestLongLineList::toolTip_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("tip"); // as the tooltip shows it; empty for none

    QTest::newRow("short line: none") << QStringLiteral("0: 1F 00 A5 (1) <9A>") << QString();
    QTest::newRow("2 PPIs: the whole line") << subscriptionLine(2) << subscriptionLine(2);
    QTest::newRow("100,000 PPIs: the first 4,000 characters, the count and identity")
        << subscriptionLine(100000)
        << subscriptionLine(100000).left(4000) + kEllipsis + QStringLiteral(" (100000) <5>");
    QTest::newRow("markup and a line break, as plain text")
        << QStringLiteral("[0] <b>bold</b> and on\nand on and on and on(0C52)")
        << QStringLiteral("[0] <b>bold</b> and on\\nand on and on and on(0C52)");
}

void TestLongLineList::toolTip() {
    QFETCH(QString, line);
    QFETCH(QString, tip);

    ShownList shown;
    shown.show(line);
    QToolTip::hideText();
    const QPoint at = shown.list.visualItemRect(shown.list.item(0)).center();
    QHelpEvent hover(QEvent::ToolTip, at, shown.list.viewport()->mapToGlobal(at));
    QApplication::sendEvent(shown.list.viewport(), &hover);

    QCOMPARE(QToolTip::isVisible(), !tip.isEmpty());
    if (tip.isEmpty())
        return;
    QTextDocument document;
    document.setHtml(QToolTip::text());
    QCOMPARE(document.toPlainText(), tip);
}

void TestLongLineList::readAsDrawn_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("read"); // the name a screen reader is given

    QTest::newRow("plain name") << QStringLiteral("[0] Board A(0C52)")
                                << QStringLiteral("[0] Board A(0C52)");
    QTest::newRow("tab") << QStringLiteral("[0] a\tb(0001)") << QStringLiteral("[0] a\\tb(0001)");
    QTest::newRow("backslash and t")
        << QStringLiteral("[0] a\\tb(0001)") << QStringLiteral("[0] a\\\\tb(0001)");
    QTest::newRow("backslash and x01")
        << QStringLiteral("[0] \\x01(0001)") << QStringLiteral("[0] \\\\x01(0001)");
    QTest::newRow("control character 01")
        << QString::fromLatin1("[0] \x01(0001)") << QStringLiteral("[0] \\x01(0001)");
}

void TestLongLineList::readAsDrawn() {
    QFETCH(QString, line);
    QFETCH(QString, read);

    ShownList shown;
    shown.show(line);
    quorvel::lists::ReadAsDrawn(*shown.list.item(0));
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&shown.list);
    QVERIFY(list && list->childCount() == 1);
    QCOMPARE(list->child(0)->text(QAccessible::Name), read);
    // What the screen reader reads is what the list paints.
    QCOMPARE(PaintedLine(shown.list, 0), read);
}

void TestLongLineList::focusShows() {
    // Each list of the window, with and without the keyboard focus, as it is painted.
    ShownList shown;
    shown.show(QStringLiteral("[0] Board A(0C52)"));
    QLineEdit other(nullptr);
    other.show();
    const QColor highlight = shown.list.palette().color(QPalette::Active, QPalette::Highlight);
    auto edgeColour = [&] {
        const QImage image = shown.list.viewport()->grab().toImage();
        return image.pixelColor(image.width() / 2, image.height() - 1);
    };

    shown.list.activateWindow();
    shown.list.setFocus();
    QTRY_VERIFY(shown.list.hasFocus());
    QCOMPARE(edgeColour(), highlight);
    other.activateWindow();
    other.setFocus();
    QTRY_VERIFY(!shown.list.hasFocus());
    QVERIFY(edgeColour() != highlight);
}

QTEST_MAIN(TestLongLineList)
#include "tst_long_line_list.moc"
