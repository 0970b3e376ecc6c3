// The Subscribe button: what it hands the driver library, what it adds to the window, and what
// it leaves untouched when the count is unreadable or out of range. (Refusals by the library, with
// every kind of error code, are in tests/faults.)

#include "window_fixture.h"

#include "box_reading.h"

#include "subscription_data.h"

#include "quorvel_messages.h"

#include <QListWidget>
#include <QTest>

using quorvel::testing::ExpectedLine;
using quorvel::testing::ToQString;
using quorvel::testing::WindowFixture;

class TestSubscribe : public QObject {
    Q_OBJECT

private slots:
    void init() { w_.start(); }
    void cleanup() { w_.finish(); }

    void noCardSelected();
    void accepted_data();
    void accepted();
    void sameCardTwice();
    void selectionKept_data();
    void selectionKept();
    void unusableCount_data();
    void unusableCount();

private:
    WindowFixture w_;
};

void TestSubscribe::noCardSelected() {
    w_.form().DeviceList->clearSelection();
    QCOMPARE(w_.selectedDeviceLines(), QList<int>{});

    w_.clickSubscribe();

    // The click only points at the first card.
    QCOMPARE(w_.selectedDeviceLines(), QList<int>{0});
    QVERIFY(w_.subscribeCalls().empty());
    QVERIFY(w_.boxes.empty());
    QVERIFY(w_.lines().isEmpty());
    QVERIFY(w_.panels().isEmpty());
}

void TestSubscribe::accepted_data() {
    QTest::addColumn<int>("card");
    QTest::addColumn<QString>("ppis");
    QTest::addColumn<uint>("count");

    QTest::newRow("card 0, one PPI") << 0 << QStringLiteral("1") << 1u;
    QTest::newRow("card 2, two PPIs") << 2 << QStringLiteral("2") << 2u;
    QTest::newRow("count in hex") << 1 << QStringLiteral("$3") << 3u;
    QTest::newRow("count after blanks") << 1 << QStringLiteral("  2") << 2u;
    QTest::newRow("no PPIs") << 0 << QStringLiteral("0") << 0u;
}

void TestSubscribe::accepted() {
    QFETCH(int, card);
    QFETCH(QString, ppis);
    QFETCH(uint, count);

    w_.subscribe(card, ppis);

    QVERIFY(w_.boxes.empty());
    const auto calls = w_.subscribeCalls();
    QCOMPARE(calls.size(), std::size_t{1});
    const auto &call = calls.front();
    QCOMPARE(call.card, card);
    QCOMPARE(call.message, 1177u);
    QCOMPARE(call.ppiCount, count);
    QVERIFY(call.data != nullptr);
    QCOMPARE(IsWindow(call.window), 1);

    // The window and the context are those of a new receiver panel under the hidden parent.
    const auto panels = w_.panels();
    QCOMPARE(panels.size(), 1);
    QCOMPARE(panels.front()->hwnd(), call.window);
    QCOMPARE(panels.front()->identity(), call.context);
    QVERIFY(call.context != 0);

    QCOMPARE(w_.form().Subscriptions.count(), std::size_t{1});
    QCOMPARE(w_.lines(), QStringList{ExpectedLine(call)});
    if (count == 0)
        QCOMPARE(w_.line(0), QStringLiteral("0: (0) <%1>").arg(call.context, 0, 16).toUpper());

    // The line shows whatever the library last wrote into the buffer it was handed.
    QCOMPARE(w_.driver().interrupt(0, 0xA1), 1);
    QTRY_COMPARE(w_.line(0), ExpectedLine(call, 0xA1));
    QCOMPARE(w_.driver().interrupt(0, 0x07), 1);
    QTRY_COMPARE(w_.line(0), ExpectedLine(call, 0x07));
}

void TestSubscribe::sameCardTwice() {
    w_.subscribe(1, QStringLiteral("1"));
    w_.subscribe(1, QStringLiteral("1"));

    const auto calls = w_.subscribeCalls();
    QCOMPARE(calls.size(), std::size_t{2});
    QCOMPARE(calls[0].card, 1);
    QCOMPARE(calls[1].card, 1);
    QVERIFY(calls[0].window != calls[1].window);
    QVERIFY(calls[0].context != calls[1].context);
    QVERIFY(calls[0].data != calls[1].data);
    QCOMPARE(w_.panels().size(), 2);
    QCOMPARE(w_.lines(), (QStringList{ExpectedLine(calls[0]), ExpectedLine(calls[1])}));

    // Two subscriptions, not one shown twice: each line follows its own buffer.
    QCOMPARE(w_.driver().interrupt(1, 0x20), 1);
    QCOMPARE(w_.driver().interrupt(0, 0x10), 1);
    QTRY_COMPARE(w_.lines(),
                 (QStringList{ExpectedLine(calls[0], 0x10), ExpectedLine(calls[1], 0x20)}));

    // The list made again by a further subscribe shows every buffer as it is, also one that the
    // library wrote without notifying.
    for (uint8_t i = 0; i < 3; ++i)
        calls[0].data[i] = static_cast<uint8_t>(0x30 + i);
    w_.subscribe(1, QStringLiteral("1"));
    const auto third = w_.subscribeCalls().back();
    QCOMPARE(w_.lines(), (QStringList{ExpectedLine(calls[0], 0x30), ExpectedLine(calls[1], 0x20),
                                      ExpectedLine(third)}));
}

void TestSubscribe::selectionKept_data() {
    QTest::addColumn<int>("selected");

    QTest::newRow("none selected") << -1;
    QTest::newRow("first selected") << 0;
    QTest::newRow("second selected") << 1;
}

void TestSubscribe::selectionKept() {
    QFETCH(int, selected);

    w_.subscribe(0, QStringLiteral("1"));
    w_.subscribe(1, QStringLiteral("1"));
    w_.selectSubLine(selected);
    const QStringList before = w_.lines();

    w_.subscribe(2, QStringLiteral("1"));

    const auto calls = w_.subscribeCalls();
    QCOMPARE(calls.size(), std::size_t{3});
    QCOMPARE(w_.lines(), before + QStringList{ExpectedLine(calls[2])});
    // The new line is added, not chosen: the selection stays on the line it was on.
    QCOMPARE(w_.selectedLines(), selected < 0 ? QList<int>{} : QList<int>{selected});
}

void TestSubscribe::unusableCount_data() {
    QTest::addColumn<QString>("ppis");
    QTest::addColumn<QString>("message"); // of the standard error box

    const auto unreadable = [](const QString &ppis) {
        return "'" + ppis + "' is not a valid integer value.";
    };
    // Three bytes a PPI must fit a buffer the library can be given; the box says how many can.
    const auto outOfRange = [](const QString &count) {
        return "A PPI count must lie between 0 and 715827882; " + count + " cannot be captured.";
    };
    QTest::newRow("letters") << QStringLiteral("abc") << unreadable("abc");
    QTest::newRow("empty box") << QString() << unreadable({});
    QTest::newRow("trailing blank") << QStringLiteral("2 ") << unreadable("2 ");
    QTest::newRow("hex beyond 32 bits") << QStringLiteral("$100000000") << unreadable("$100000000");
    QTest::newRow("negative") << QStringLiteral("-1") << outOfRange("-1");
    QTest::newRow("one past the largest") << QStringLiteral("715827883") << outOfRange("715827883");
    QTest::newRow("largest integer") << QStringLiteral("2147483647") << outOfRange("2147483647");
    QTest::newRow("hex pattern of -1") << QStringLiteral("$FFFFFFFF") << outOfRange("-1");
    QTest::newRow("bold markup") << QStringLiteral("<b>2") << unreadable("<b>2");
    const QString image = QStringLiteral("<img src=\"/nonexistent/quorvel.png\">");
    QTest::newRow("image tag") << image << unreadable(image);
    QTest::newRow("characters outside Latin-1")
        << QStringLiteral("5\u20AC") << unreadable(QStringLiteral("5\u20AC"));
}

void TestSubscribe::unusableCount() {
    QFETCH(QString, ppis);
    QFETCH(QString, message);

    w_.subscribe(1, QStringLiteral("1"));
    const QStringList before = w_.lines();
    const auto panelsBefore = w_.panels();

    w_.realBoxes = true;
    quorvel::testing::BoxReader reader;
    try {
        w_.subscribe(0, ppis);
    } catch (...) {
        QFAIL("a failure escaped the click handler");
    }

    // The failure reaches the standard error box, which shows the text as typed, and nothing was
    // begun.
    QCOMPARE(reader.shown, QStringList{message});
    QCOMPARE(w_.boxes.size(), std::size_t{1});
    QCOMPARE(ToQString(w_.boxes[0].text), message);
    QCOMPARE(w_.boxes[0].caption, quorvel::testing::StandardBoxCaption());
    QVERIFY(!w_.boxes[0].caption.empty());
    QCOMPARE(w_.boxes[0].flags, 0x10);
    QCOMPARE(w_.subscribeCalls().size(), std::size_t{1});
    QCOMPARE(w_.panels(), panelsBefore);
    QCOMPARE(w_.form().Subscriptions.count(), std::size_t{1});
    QCOMPARE(w_.lines(), before);

    // The program goes on: the next click with a good count subscribes.
    w_.subscribe(0, QStringLiteral("2"));
    const auto calls = w_.subscribeCalls();
    QCOMPARE(calls.size(), std::size_t{2});
    QCOMPARE(calls[1].ppiCount, 2u);
    QCOMPARE(w_.lines(), before + QStringList{ExpectedLine(calls[1])});
    QCOMPARE(w_.boxes.size(), std::size_t{1});
}

QTEST_MAIN(TestSubscribe)

#include "tst_subscribe.moc"
