// How a list line is drawn, read from what the list paints: a short line as it is, a line wider
// than its list with its start and its end, control characters as their pictures; and what the
// list holds stays the whole text.

#include "long_line_list.h"
#include "main_form.h"
#include "painted_text.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLineEdit>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <string>

using quorvel::app::LongLineList;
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

// A list as the window has it: its size, its font.
struct ShownList {
    ShownList() {
        list.setFont(quorvel::app::FormFont());
        list.resize(152, 136);
    }
    void show(const QString &line) {
        list.addItem(line);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
    }
    LongLineList list{nullptr};
};

} // namespace

class TestLongLineList : public QObject {
    Q_OBJECT

private slots:
    void drawnLine_data();
    void drawnLine();
    void toolTip_data();
    void toolTip();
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
    QTest::newRow("name with a line break, drawn whole")
        << QStringLiteral("[0] Line1\nLine2(0C52)") << QString() << QString()
        << QStringLiteral("[0] Line1\u240ALine2(0C52)");
    QTest::newRow("name with other control characters")
        << QString::fromLatin1("[1] \x01"
                               "A\tB\x7F(1A2B)")
        << QString() << QString() << QStringLiteral("[1] \u2401A\u2409B\u2421(1A2B)");
    QTest::newRow("long name with a line break keeps its device ID")
        << QStringLiteral("[2] X\nY and a name that goes on and on(F00D)")
        << QStringLiteral("[2] X\u240AY") << QStringLiteral(" (F00D)") << QString();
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
        const qsizetype cut = painted.indexOf(kEllipsis);
        QVERIFY2(cut > 0, qPrintable(painted));
        // Cut between words: the start is the line's own start up to a blank.
        QString shownStart = painted.left(cut).trimmed();
        shownStart.replace(u'\u240A', u'\n');
        QVERIFY2(line.startsWith(shownStart), qPrintable(painted));
        QCOMPARE(line.at(shownStart.size()), u' ');
        QVERIFY(shown.list.fontMetrics().horizontalAdvance(painted) <=
                shown.list.viewport()->width());
    }
    // The list holds the whole text, for reading back, copying and screen readers.
    QCOMPARE(shown.list.item(0)->text(), line);
}

void TestLongLineList::toolTip_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("tip"); // as the tooltip shows it; empty for none

    QTest::newRow("short line: none") << QStringLiteral("0: 1F 00 A5 (1) <9A>") << QString();
    QTest::newRow("2 PPIs: the whole line") << subscriptionLine(2) << subscriptionLine(2);
    QTest::newRow("100,000 PPIs: the first 4,000 characters")
        << subscriptionLine(100000) << subscriptionLine(100000).left(4000) + kEllipsis;
    QTest::newRow("markup and a line break, as plain text")
        << QStringLiteral("[0] <b>bold</b> and on\nand on and on and on(0C52)")
        << QStringLiteral("[0] <b>bold</b> and on\u240Aand on and on and on(0C52)");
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
