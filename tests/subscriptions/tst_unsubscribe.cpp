// Ending subscriptions: the Unsubscribe button for the selected line, and the window's end for
// all that remain.

#include "window_fixture.h"

#include "driver_functions.h"
#include "subscription_data.h"

#include "quorvel_messages.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <vector>

using quorvel::testing::ExpectedLine;
using quorvel::testing::ScriptedDriver;
using quorvel::testing::ToQString;
using quorvel::testing::WindowFixture;

namespace {

// Refuses the unsubscribe of one window only, passing every call on to the scripted library.
struct RefuseOneWindow {
    static inline ScriptedDriver *script = nullptr;
    static inline HWND refused = nullptr;
    static inline decltype(&::IRQMsgUnsubscribe) scripted = nullptr;

    static void install(ScriptedDriver &driver, HWND window) {
        script = &driver;
        refused = window;
        scripted = driver.functions.IRQMsgUnsubscribe;
        driver.functions.IRQMsgUnsubscribe = unsubscribe;
    }
    static int32_t unsubscribe(int32_t card, HWND window) {
        script->refuseUnsubscribe = window == refused;
        script->unsubscribeError = 5;
        return scripted(card, window);
    }
};

} // namespace

class TestUnsubscribe : public QObject {
    Q_OBJECT

private slots:
    void init() { w_.start(); }
    void cleanup() { w_.finish(); }

    void nothingSelected_data();
    void nothingSelected();
    void endsSelected_data();
    void endsSelected();
    void waitingNotifications_data();
    void waitingNotifications();
    void refused();
    void shutdown_data();
    void shutdown();

private:
    // Subscribes cards 2, 0 and 1 in that order, so that no card number matches its line.
    void subscribeThree();

    WindowFixture w_;
};

void TestUnsubscribe::subscribeThree() {
    w_.subscribe(2, QStringLiteral("1"));
    w_.subscribe(0, QStringLiteral("2"));
    w_.subscribe(1, QStringLiteral("1"));
    QCOMPARE(w_.lines().size(), 3);
}

void TestUnsubscribe::nothingSelected_data() {
    QTest::addColumn<bool>("withLines");

    QTest::newRow("lines, none selected") << true;
    QTest::newRow("empty list") << false;
}

void TestUnsubscribe::nothingSelected() {
    QFETCH(bool, withLines);

    if (withLines)
        subscribeThree();
    w_.selectSubLine(-1);
    const QStringList before = w_.lines();

    w_.clickUnsubscribe();

    // The click only points at the first line, if there is one.
    QVERIFY(w_.unsubscribeCalls().empty());
    QVERIFY(w_.boxes.empty());
    QCOMPARE(w_.lines(), before);
    QCOMPARE(w_.selectedLines(), withLines ? QList<int>{0} : QList<int>{});
    QCOMPARE(w_.form().Subscriptions.count(), static_cast<std::size_t>(before.size()));
}

void TestUnsubscribe::endsSelected_data() {
    QTest::addColumn<int>("line");

    QTest::newRow("first") << 0;
    QTest::newRow("middle") << 1;
    QTest::newRow("last") << 2;
}

void TestUnsubscribe::endsSelected() {
    QFETCH(int, line);

    subscribeThree();
    std::vector<ScriptedDriver::Call> remaining = w_.subscribeCalls();
    const ScriptedDriver::Call ended = remaining[static_cast<std::size_t>(line)];
    remaining.erase(remaining.begin() + line);
    w_.selectSubLine(line);

    w_.clickUnsubscribe();

    // The library is told the card and the window the subscription was made with.
    const auto calls = w_.unsubscribeCalls();
    QCOMPARE(calls.size(), std::size_t{1});
    QCOMPARE(calls[0].card, ended.card);
    QCOMPARE(calls[0].window, ended.window);
    QVERIFY(w_.boxes.empty());
    QCOMPARE(w_.lines(), (QStringList{ExpectedLine(remaining[0]), ExpectedLine(remaining[1])}));
    QCOMPARE(w_.selectedLines(), QList<int>{});
    QCOMPARE(w_.form().Subscriptions.count(), std::size_t{2});

    // The lines that moved up still follow their own subscriptions.
    QCOMPARE(w_.driver().interrupt(1, 0x90), 1);
    QCOMPARE(w_.driver().interrupt(0, 0x40), 1);
    QTRY_COMPARE(w_.lines(),
                 (QStringList{ExpectedLine(remaining[0], 0x40), ExpectedLine(remaining[1], 0x90)}));
    QVERIFY(w_.boxes.empty());
}

void TestUnsubscribe::waitingNotifications_data() {
    QTest::addColumn<bool>("postedAfter"); // a notification posted after the unsubscribe returned

    QTest::newRow("only those posted before the unsubscribe") << false;
    QTest::newRow("one posted after the unsubscribe returned") << true;
}

void TestUnsubscribe::waitingNotifications() {
    QFETCH(bool, postedAfter);

    subscribeThree();
    const auto calls = w_.subscribeCalls();
    // A busy card: a notification of each subscription waits when the button is clicked.
    for (std::size_t which = 0; which < calls.size(); ++which)
        QCOMPARE(w_.driver().interrupt(which, static_cast<uint8_t>(0x10 * (which + 1))), 1);
    w_.selectSubLine(1);
    w_.form().UnsubscribeButton->click(); // handled before anything waiting is delivered
    if (postedAfter)
        QCOMPARE(PostMessageA(calls[1].window, 1177, calls[1].context, 0), 1);

    // The other lines take theirs; the ended one's waiting notification is dropped, and only a
    // notification the library posted after it granted the unsubscribe is reported.
    QTRY_COMPARE(w_.lines(),
                 (QStringList{ExpectedLine(calls[0], 0x10), ExpectedLine(calls[2], 0x30)}));
    const QStringList reported{QStringLiteral("Context <%1> not found.")
                                   .arg(QString::number(calls[1].context, 16).toUpper())};
    QTRY_COMPARE(w_.boxes.size(), postedAfter ? std::size_t{1} : std::size_t{0});
    if (postedAfter)
        QCOMPARE(ToQString(w_.boxes[0].text), reported[0]);
    // Nothing more is waiting: a capture posted now is the next thing delivered.
    QCOMPARE(w_.driver().interrupt(0, 0x70), 1);
    QTRY_COMPARE(w_.line(0), ExpectedLine(calls[0], 0x70));
    QCOMPARE(w_.boxes.size(), postedAfter ? std::size_t{1} : std::size_t{0});
}

void TestUnsubscribe::refused() {
    subscribeThree();
    const auto subscribed = w_.subscribeCalls();
    const QStringList before = w_.lines();
    w_.driver().refuseUnsubscribe = true;
    w_.driver().unsubscribeError = 5;
    w_.selectSubLine(1);

    w_.clickUnsubscribe();

    const auto calls = w_.unsubscribeCalls();
    QCOMPARE(calls.size(), std::size_t{1});
    QCOMPARE(calls[0].card, subscribed[1].card);
    QCOMPARE(calls[0].window, subscribed[1].window);
    QCOMPARE(w_.boxes.size(), std::size_t{1});
    QCOMPARE(ToQString(w_.boxes[0].text), QStringLiteral("Error 5 from IRQMsgUnsubscribe."));
    QCOMPARE(w_.boxes[0].caption, std::string("IRQMsgUnsubscribe Error"));
    QCOMPARE(w_.boxes[0].flags, 0x30);
    QCOMPARE(w_.lines(), before);
    QCOMPARE(w_.form().Subscriptions.count(), std::size_t{3});

    // Still subscribed as far as the library is concerned, so its line goes on refreshing.
    QCOMPARE(w_.driver().interrupt(1, 0xC0), 1);
    QTRY_COMPARE(w_.line(1), ExpectedLine(subscribed[1], 0xC0));
    QCOMPARE(w_.line(0), before[0]);
    QCOMPARE(w_.line(2), before[2]);
    QCOMPARE(w_.boxes.size(), std::size_t{1});
}

void TestUnsubscribe::shutdown_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("endedLine");   // ended with the button before the window goes; -1 none
    QTest::addColumn<int>("refusedLine"); // refused with the button, and again at the end

    QTest::newRow("none") << 0 << -1 << -1;
    QTest::newRow("three") << 3 << -1 << -1;
    QTest::newRow("three, one refused before and again") << 3 << -1 << 1;
    QTest::newRow("three, middle ended before") << 3 << 1 << -1;
}

void TestUnsubscribe::shutdown() {
    QFETCH(int, count);
    QFETCH(int, endedLine);
    QFETCH(int, refusedLine);

    if (count > 0)
        subscribeThree();
    std::vector<ScriptedDriver::Call> remaining = w_.subscribeCalls();
    if (endedLine >= 0) {
        w_.selectSubLine(endedLine);
        w_.clickUnsubscribe();
        remaining.erase(remaining.begin() + endedLine);
    }
    if (refusedLine >= 0) {
        RefuseOneWindow::install(w_.driver(),
                                 remaining[static_cast<std::size_t>(refusedLine)].window);
        w_.selectSubLine(refusedLine);
        w_.clickUnsubscribe();
        QCOMPARE(w_.boxes.size(), std::size_t{1});
        w_.boxes.clear();
    }
    QCOMPARE(w_.form().Subscriptions.count(), remaining.size());
    w_.driver().calls.clear();

    w_.destroyForm();

    // Every subscription still registered is ended, in the order they were made, refused or not,
    // and none of it is reported.
    const auto calls = w_.unsubscribeCalls();
    QCOMPARE(calls.size(), remaining.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        QCOMPARE(calls[i].card, remaining[i].card);
        QCOMPARE(calls[i].window, remaining[i].window);
    }
    QCOMPARE(w_.driver().calls.size(), calls.size());
    QVERIFY(w_.boxes.empty());
    // The receiver panels went with the window, as its registry did.
    for (const auto &subscribed : remaining)
        QCOMPARE(IsWindow(subscribed.window), 0);
}

QTEST_MAIN(TestUnsubscribe)

#include "tst_unsubscribe.moc"
