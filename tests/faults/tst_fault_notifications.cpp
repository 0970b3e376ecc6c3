// Notifications from a driver library that posts whatever and whenever it likes: any parameters,
// other message numbers, floods for subscriptions that have ended, posts for a subscription it
// refused and posts after the window is gone. None of them may nest boxes without bound, touch a
// panel that is gone, or change a line other than its own.

#include "window_fixture.h"

#include "box_reading.h"

#include "subscription_data.h"

#include "quorvel/message_receiver.h"
#include "quorvel_messages.h"

#include <QListWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdint>

using quorvel::testing::ExpectedLine;
using quorvel::testing::ScriptedDriver;
using quorvel::testing::ShownBox;
using quorvel::testing::ToQString;
using quorvel::testing::WindowFixture;

namespace {

constexpr uint32_t kNotification = 1177;
constexpr int kBurst = 1000;

// What the library does at an interrupt, with the message and its parameters chosen freely.
int32_t notify(const ScriptedDriver::Call &subscribed, uint8_t seed,
               uint32_t message = kNotification, uintptr_t wParam = 0, intptr_t lParam = 0) {
    for (uint32_t i = 0; i < 3 * subscribed.ppiCount; ++i)
        subscribed.data[i] = static_cast<uint8_t>(seed + i);
    return PostMessageA(subscribed.window, message, wParam, lParam);
}

std::string notFound(const ScriptedDriver::Call &subscribed) {
    return "Context <" + QString::number(subscribed.context, 16).toUpper().toStdString() +
           "> not found.";
}

int deepest(const std::vector<ShownBox> &boxes) {
    int depth = 0;
    for (const ShownBox &box : boxes)
        depth = std::max(depth, box.depth);
    return depth;
}

// A receiver of the test's own, to know when everything posted before a message is delivered.
class Marker final : public quorvel::platform::MessageReceiver {
public:
    intptr_t receiveMessage(uint32_t, uintptr_t, intptr_t) override {
        ++received;
        return 0;
    }
    int received = 0;
};

} // namespace

class TestFaultNotifications : public QObject {
    Q_OBJECT

private slots:
    void init() { w_.start(); }
    void cleanup() { w_.finish(); }

    void anyParameters_data();
    void anyParameters();
    void otherMessagesIgnored_data();
    void otherMessagesIgnored();
    void burstForEndedPanels_data();
    void burstForEndedPanels();
    void endlessPostsToEndedPanel();
    void postsForRefusedSubscription_data();
    void postsForRefusedSubscription();
    void postsAfterWindowGone();

private:
    // Subscribes cards 0 and 1 with one and two PPIs, then subscribes card 2 and ends that one.
    void subscribeTwoAndEndOne();
    // The subscriptions made by subscribeTwoAndEndOne, in order: two live, one ended.
    std::vector<ScriptedDriver::Call> made_;

    WindowFixture w_;
};

void TestFaultNotifications::subscribeTwoAndEndOne() {
    w_.subscribe(0, QStringLiteral("1"));
    w_.subscribe(1, QStringLiteral("2"));
    w_.subscribe(2, QStringLiteral("1"));
    w_.selectSubLine(2);
    w_.clickUnsubscribe();
    made_ = w_.subscribeCalls();
    QCOMPARE(made_.size(), std::size_t{3});
    QCOMPARE(w_.lines(), (QStringList{ExpectedLine(made_[0]), ExpectedLine(made_[1])}));
    QVERIFY(w_.boxes.empty());
}

void TestFaultNotifications::anyParameters_data() {
    QTest::addColumn<bool>("ended");
    QTest::addColumn<bool>("otherContext"); // wParam names the context of another subscription
    QTest::addColumn<qulonglong>("wParam");
    QTest::addColumn<qlonglong>("lParam");

    for (const bool ended : {false, true}) {
        const char *to = ended ? "ended" : "live";
        QTest::addRow("%s, zeros", to) << ended << false << 0ull << 0ll;
        QTest::addRow("%s, all bits", to) << ended << false << ~0ull << -1ll;
        QTest::addRow("%s, top bits only", to) << ended << false << (1ull << 63) << LLONG_MIN;
        QTest::addRow("%s, another's context", to) << ended << true << 0ull << 1ll;
    }
}

void TestFaultNotifications::anyParameters() {
    QFETCH(bool, ended);
    QFETCH(bool, otherContext);
    QFETCH(qulonglong, wParam);
    QFETCH(qlonglong, lParam);

    subscribeTwoAndEndOne();
    w_.selectSubLine(0);
    const QStringList before = w_.lines();
    const ScriptedDriver::Call &target = made_[ended ? 2 : 1];
    if (otherContext)
        wParam = made_[0].context;

    QCOMPARE(notify(target, 0x5A, kNotification, static_cast<uintptr_t>(wParam),
                    static_cast<intptr_t>(lParam)),
             1);

    // The panel that receives it decides, whatever the message carries.
    if (ended) {
        QTRY_COMPARE(w_.boxes.size(), std::size_t{1});
        QCOMPARE(ToQString(w_.boxes[0].text), ToQString(notFound(target)));
        QCOMPARE(w_.boxes[0].caption, std::string("AM_GotIRQ Error"));
        QCOMPARE(w_.boxes[0].flags, 0x30);
        QCOMPARE(w_.lines(), before);
    } else {
        QTRY_COMPARE(w_.line(1), ExpectedLine(target, 0x5A));
        QCOMPARE(w_.line(0), before[0]);
        QVERIFY(w_.boxes.empty());
    }
    QCOMPARE(w_.selectedLines(), QList<int>{0});
}

void TestFaultNotifications::otherMessagesIgnored_data() {
    QTest::addColumn<uint>("message");

    QTest::newRow("message 0") << 0u;
    QTest::newRow("one below the notification") << kNotification - 1;
    QTest::newRow("one above the notification") << kNotification + 1;
    QTest::newRow("notification with a high bit") << (kNotification | 0x10000u);
    QTest::newRow("largest message") << 0xFFFFFFFFu;
}

void TestFaultNotifications::otherMessagesIgnored() {
    QFETCH(uint, message);

    subscribeTwoAndEndOne();
    const QStringList before = w_.lines();

    // Fresh bytes in the first buffer would show if its line were refreshed.
    QCOMPARE(notify(made_[0], 0x21, message), 1);
    QCOMPARE(notify(made_[2], 0x22, message), 1);
    // Delivered in order: once this one has refreshed its line, the others have been handled.
    QCOMPARE(notify(made_[1], 0x23), 1);

    QTRY_COMPARE(w_.line(1), ExpectedLine(made_[1], 0x23));
    QCOMPARE(w_.line(0), before[0]);
    QVERIFY(w_.boxes.empty());
}

void TestFaultNotifications::burstForEndedPanels_data() {
    QTest::addColumn<int>("endedPanels");
    QTest::addColumn<bool>("heldOpen"); // each box stays open until the whole burst is delivered
    QTest::addColumn<int>("boxes");
    QTest::addColumn<int>("depth");

    QTest::newRow("one panel, box held open") << 1 << true << 1 << 1;
    QTest::newRow("one panel, box answered at once") << 1 << false << 1 << 1;
    QTest::newRow("two panels interleaved, boxes held open") << 2 << true << 2 << 2;
    QTest::newRow("two panels interleaved, boxes answered at once") << 2 << false << 2 << 1;
}

void TestFaultNotifications::burstForEndedPanels() {
    QFETCH(int, endedPanels);
    QFETCH(bool, heldOpen);
    QFETCH(int, boxes);
    QFETCH(int, depth);

    subscribeTwoAndEndOne();
    std::vector<ScriptedDriver::Call> ended{made_[2]};
    if (endedPanels == 2) {
        w_.selectSubLine(0);
        w_.clickUnsubscribe();
        ended.push_back(made_[0]);
    }
    const ScriptedDriver::Call &live = made_[1];
    const QStringList before = w_.lines();
    const int liveLine = static_cast<int>(before.size()) - 1;

    // The burst, then a capture on the live subscription that shows when all of it is delivered.
    for (int i = 0; i < kBurst; ++i)
        for (const ScriptedDriver::Call &panel : ended)
            QCOMPARE(notify(panel, static_cast<uint8_t>(i)), 1);
    QCOMPARE(notify(live, 0x77), 1);
    const QString delivered = ExpectedLine(live, 0x77);
    if (heldOpen)
        w_.whileOpen = [&](const ShownBox &) { QTRY_COMPARE(w_.line(liveLine), delivered); };

    QTRY_COMPARE(w_.line(liveLine), delivered);
    QCOMPARE(w_.openBoxes, 0);
    QCOMPARE(static_cast<int>(w_.boxes.size()), boxes);
    QCOMPARE(deepest(w_.boxes), depth);
    // One box per ended panel, however long the burst: each names its panel, in the order of the
    // burst.
    for (std::size_t i = 0; i < w_.boxes.size(); ++i) {
        QCOMPARE(ToQString(w_.boxes[i].text), ToQString(notFound(ended[i % ended.size()])));
        QCOMPARE(w_.boxes[i].caption, std::string("AM_GotIRQ Error"));
        QCOMPARE(w_.boxes[i].flags, 0x30);
    }

    // Afterwards a panel once reported shows nothing more, and the buttons and the live line
    // still work.
    w_.whileOpen = nullptr;
    QCOMPARE(notify(ended[0], 0x01), 1);
    w_.subscribe(2, QStringLiteral("1"));
    const ScriptedDriver::Call again = w_.subscribeCalls().back();
    QCOMPARE(w_.lines().size(), before.size() + 1);
    QCOMPARE(w_.driver().interrupt(w_.driver().subscriptions.size() - 1, 0x33), 1);
    QTRY_COMPARE(w_.line(liveLine + 1), ExpectedLine(again, 0x33));
    QCOMPARE(static_cast<int>(w_.boxes.size()), boxes);
}

void TestFaultNotifications::endlessPostsToEndedPanel() {
    subscribeTwoAndEndOne();
    const ScriptedDriver::Call &ended = made_[2];
    w_.realBoxes = true;
    quorvel::testing::BoxReader reader;

    // A library that goes on posting to the ended panel at every turn of the event loop, while
    // its report is open and after it was answered.
    int posted = 0;
    QTimer library;
    library.setInterval(0);
    connect(&library, &QTimer::timeout, this, [&] {
        for (int i = 0; i < 10; ++i)
            posted += notify(ended, static_cast<uint8_t>(i));
    });
    library.start();
    QTRY_VERIFY(posted >= 2000);
    QCOMPARE(notify(made_[1], 0x66), 1);
    QTRY_COMPARE(w_.line(1), ExpectedLine(made_[1], 0x66));

    // Reported once, and the window can be closed as ever.
    QCOMPARE(reader.shown, QStringList{ToQString(notFound(ended))});
    QVERIFY(w_.form().close());
    library.stop();
    QCOMPARE(w_.lines().size(), 2);
}

void TestFaultNotifications::postsForRefusedSubscription_data() {
    QTest::addColumn<bool>("deliveredWhileOpen");
    QTest::addColumn<QStringList>("texts"); // of the boxes shown; "not found" for the report

    QTest::newRow("delivered while the refusal is open")
        << true << QStringList{QStringLiteral("Error 5 from IRQMsgSubscribeData."), "not found"};
    QTest::newRow("still queued when the panel goes")
        << false << QStringList{QStringLiteral("Error 5 from IRQMsgSubscribeData.")};
}

void TestFaultNotifications::postsForRefusedSubscription() {
    QFETCH(bool, deliveredWhileOpen);
    QFETCH(QStringList, texts);

    subscribeTwoAndEndOne();
    const QStringList before = w_.lines();
    w_.driver().refuseSubscribe = true;
    w_.driver().subscribeError = 5;

    // Refuses, yet posts a burst to the window it was given while its refusal is shown. Then
    // each box stays open until the burst is delivered, or the refusal closes at once.
    const QString drained = ExpectedLine(made_[1], 0x44);
    w_.whileOpen = [&](const ShownBox &shown) {
        if (shown.depth == 1) {
            const ScriptedDriver::Call refused = w_.subscribeCalls().back();
            for (int i = 0; i < kBurst; ++i)
                QCOMPARE(notify(refused, static_cast<uint8_t>(i)), 1);
            if (!deliveredWhileOpen)
                return;
            QCOMPARE(notify(made_[1], 0x44), 1);
        }
        QTRY_COMPARE(w_.line(1), drained);
    };
    w_.subscribe(2, QStringLiteral("1"));
    w_.whileOpen = nullptr;
    const ScriptedDriver::Call refused = w_.subscribeCalls().back();

    // The panel went with the box, and what was queued for it with the panel.
    QCOMPARE(IsWindow(refused.window), 0);
    QCOMPARE(notify(made_[1], 0x55), 1);
    QTRY_COMPARE(w_.line(1), ExpectedLine(made_[1], 0x55));
    QStringList shown;
    for (const ShownBox &box : w_.boxes)
        shown.append(box.text == notFound(refused) ? QStringLiteral("not found")
                                                   : ToQString(box.text));
    QCOMPARE(shown, texts);
    QCOMPARE(w_.lines().size(), before.size());
    QCOMPARE(w_.line(0), before[0]);
    QCOMPARE(w_.form().Subscriptions.count(), std::size_t{2});

    // Its buffer went with it, so only the post is tried.
    SetLastError(0);
    QCOMPARE(PostMessageA(refused.window, kNotification, 0, 0), 0);
    QCOMPARE(GetLastError(), 1400u);
}

void TestFaultNotifications::postsAfterWindowGone() {
    subscribeTwoAndEndOne();
    // Queued for a live and an ended panel, then the program ends before they are delivered.
    for (int i = 0; i < kBurst; ++i) {
        QCOMPARE(notify(made_[1], static_cast<uint8_t>(i)), 1);
        QCOMPARE(notify(made_[2], static_cast<uint8_t>(i)), 1);
    }
    w_.destroyForm();
    QCOMPARE(w_.unsubscribeCalls().size(), std::size_t{3});

    Marker marker;
    QCOMPARE(PostMessageA(marker.hwnd(), kNotification, 0, 0), 1);
    QTRY_COMPARE(marker.received, 1);
    QVERIFY(w_.boxes.empty());
    for (const ScriptedDriver::Call &panel : made_) {
        SetLastError(0);
        QCOMPARE(notify(panel, 0x01), 0);
        QCOMPARE(GetLastError(), 1400u);
    }
}

QTEST_MAIN(TestFaultNotifications)

#include "tst_fault_notifications.moc"
