// Interrupts of the simulated library: its card threads, what they write into subscribers'
// buffers and when, and notifications that meet a full message queue.

#include "quorvel_messages.h"
#include "recording_text.h"
#include "sim_library.h"

#include <QDeadlineTimer>
#include <QTest>
#include <QThread>

#include <set>

namespace {

constexpr uint8_t kFill = 0xEE;

// True once every byte of the written part has been seen with two values or more; a byte the
// library never writes keeps one value for good.
bool everyWrittenByteMoved(const QList<RecordingReceiver::Message> &messages, qsizetype written) {
    for (qsizetype i = 0; i < written; ++i) {
        std::set<char> values;
        for (const auto &message : messages)
            values.insert(message.bytes.at(i));
        if (values.size() < 2)
            return false;
    }
    return !messages.isEmpty();
}

// A recording of cards with one subscription of `ppis` PPIs each, notified every `periodMs`
// from `periodMs` on, `count` times, with bytes that change from notification to notification.
quorvel::recording::Recording periodicCards(int32_t cards, uint32_t ppis, int64_t periodMs,
                                            int count) {
    quorvel::recording::Recording recording;
    recording.cardCount = cards;
    for (int32_t card = 0; card < cards; ++card) {
        recording.cards.push_back({.result = 1, .deviceId = uint32_t(card + 1), .nameSize = 0});
        recording.subscriptions.push_back(
            {.id = uint32_t(card), .card = card, .ppis = ppis, .context = 0, .us = 0});
    }
    for (int i = 1; i <= count; ++i) {
        for (int32_t card = 0; card < cards; ++card) {
            recording.notifications.push_back(
                {.us = i * periodMs * 1000,
                 .subscription = uint32_t(card),
                 .bytes = std::vector<uint8_t>(3 * ppis, uint8_t(i)),
                 .parameters = quorvel::recording::MessageParameters{.lParam = i}});
        }
    }
    return recording;
}

} // namespace

class TestSimInterrupts : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void bytesWrittenBeforeNotification_data();
    void bytesWrittenBeforeNotification();
    void bytesChangeFromInterruptToInterrupt_data();
    void bytesChangeFromInterruptToInterrupt();
    void interruptLimitPerSubscription();
    void nothingWrittenAfterUnsubscribe_data();
    void nothingWrittenAfterUnsubscribe();
    void threadPerCardWhileSubscribed();
    void unloadStopsRunningCards();
    void notificationOwedToFullQueueDeliveredLater_data();
    void notificationOwedToFullQueueDeliveredLater();

private:
    // Loads the configured cards, or plays the recording when `replayed`.
    bool load(bool replayed, const QByteArray &config,
              const quorvel::recording::Recording &recording);

    SimLibrary sim_;
};

bool TestSimInterrupts::load(bool replayed, const QByteArray &config,
                             const quorvel::recording::Recording &recording) {
    if (!replayed)
        return sim_.load(config);
    const QString path = sim_.writeFile(QStringLiteral("bench.rec"),
                                        QByteArray::fromStdString(WriteRecording(recording)));
    return !path.isEmpty() && sim_.loadReplay(path);
}

void TestSimInterrupts::cleanup() {
    QVERIFY2(sim_.unload(), qPrintable(sim_.error()));
}

void TestSimInterrupts::bytesWrittenBeforeNotification_data() {
    QTest::addColumn<uint32_t>("ppiCount");
    QTest::addColumn<bool>("withBuffer");

    QTest::newRow("one of four PPIs") << 1u << true;
    QTest::newRow("all four PPIs") << 4u << true;
    QTest::newRow("no PPIs: notified all the same") << 0u << true;
    QTest::newRow("no PPIs and no buffer") << 0u << false;
}

void TestSimInterrupts::bytesWrittenBeforeNotification() {
    QFETCH(uint32_t, ppiCount);
    QFETCH(bool, withBuffer);

    // One interrupt only, so the buffer holds still once it is written.
    QVERIFY2(sim_.load("card id=1 ppis=4 period_ms=20 irqs=1\n"), qPrintable(sim_.error()));
    // Room for all four PPIs and more: bytes past 3 per subscribed PPI are never written.
    CaptureBuffer &buffer = sim_.buffer(3 * 4 + 8, kFill);
    RecordingReceiver window(withBuffer ? &buffer : nullptr);
    const uint32_t message = 0x8123;
    QCOMPARE(sim_.subscribe(0, window.hwnd(), message, 0xC0FFEE, ppiCount,
                            withBuffer ? buffer.data() : nullptr),
             1);

    QTRY_COMPARE(window.messages.size(), 1);
    const auto &got = window.messages.first();
    QCOMPARE(got.message, message);
    QCOMPARE(got.wParam, uintptr_t{0xC0FFEE});
    QCOMPARE(got.lParam, intptr_t{1});
    if (!withBuffer)
        return;
    const qsizetype written = 3 * qsizetype{ppiCount};
    // What the window saw on arrival is all that was ever written.
    QCOMPARE(got.bytes, buffer.read());
    if (written > 0)
        QVERIFY(got.bytes.left(written) != QByteArray(written, char(kFill)));
    QCOMPARE(got.bytes.mid(written), QByteArray(got.bytes.size() - written, char(kFill)));
}

void TestSimInterrupts::bytesChangeFromInterruptToInterrupt_data() {
    QTest::addColumn<int>("periodMs");
    QTest::addColumn<QString>("keys"); // more keys of the card

    QTest::newRow("paced") << 20 << "";
    // Floods the message queue: notifications then come late or merge, but the bytes still move.
    QTest::newRow("flat out") << 0 << "";
    QTest::newRow("random bytes, paced") << 20 << "bytes=random seed=7";
}

void TestSimInterrupts::bytesChangeFromInterruptToInterrupt() {
    QFETCH(int, periodMs);
    QFETCH(QString, keys);

    QVERIFY2(sim_.load(QStringLiteral("card id=1 ppis=2 period_ms=%1 %2\n")
                           .arg(periodMs)
                           .arg(keys)
                           .toLatin1()),
             qPrintable(sim_.error()));
    CaptureBuffer &buffer = sim_.buffer(3 * 2 + 4, kFill);
    RecordingReceiver window(&buffer);
    QCOMPARE(sim_.subscribe(0, window.hwnd(), AM_GotIRQ, 0, 2, buffer.data()), 1);

    QTRY_VERIFY_WITH_TIMEOUT(everyWrittenByteMoved(window.messages, 3 * 2), 10000);
    QCOMPARE(sim_.unsubscribe(0, window.hwnd()), 1);

    const QByteArray untouched(4, char(kFill));
    for (const auto &message : window.messages)
        QCOMPARE(message.bytes.mid(3 * 2), untouched);

    // Each notification tells a later interrupt than the one before; paced, none is missing.
    for (qsizetype i = 1; i < window.messages.size(); ++i) {
        const intptr_t before = window.messages[i - 1].lParam;
        const intptr_t now = window.messages[i].lParam;
        QVERIFY2(now > before, qPrintable(QStringLiteral("%1 after %2").arg(now).arg(before)));
        if (periodMs > 0)
            QCOMPARE(now, before + 1);
    }
}

void TestSimInterrupts::interruptLimitPerSubscription() {
    QVERIFY2(sim_.load("card id=1 ppis=1 period_ms=10 irqs=3\n"
                       "card id=2 ppis=1 period_ms=10\n"),
             qPrintable(sim_.error()));
    CaptureBuffer &limitedBuffer = sim_.buffer(3, kFill);
    CaptureBuffer &clockBuffer = sim_.buffer(3, kFill);
    RecordingReceiver limited;
    RecordingReceiver clock;
    QCOMPARE(sim_.subscribe(0, limited.hwnd(), AM_GotIRQ, 0, 1, limitedBuffer.data()), 1);
    QCOMPARE(sim_.subscribe(1, clock.hwnd(), AM_GotIRQ, 0, 1, clockBuffer.data()), 1);

    QTRY_COMPARE(limited.messages.size(), 3);
    const QByteArray last = limitedBuffer.read();
    // Time passes by the other card's interrupts, at the same pace.
    QTRY_VERIFY(clock.messages.size() >= 12);
    QCOMPARE(limited.messages.size(), 3);
    QCOMPARE(limited.messages.last().lParam, intptr_t{3});
    QCOMPARE(limitedBuffer.read(), last);
    // Still subscribed: the limit ends interrupts, not the subscription.
    QCOMPARE(sim_.unsubscribe(0, limited.hwnd()), 1);
}

void TestSimInterrupts::nothingWrittenAfterUnsubscribe_data() {
    QTest::addColumn<int32_t>("otherCard");
    QTest::addColumn<bool>("replayed");

    QTest::newRow("card goes on for another window") << 0 << false;
    QTest::newRow("card stops with its last subscription") << 1 << false;
    QTest::newRow("replayed card goes on for another window") << 0 << true;
    QTest::newRow("replayed card stops with its last subscription") << 1 << true;
}

void TestSimInterrupts::nothingWrittenAfterUnsubscribe() {
    QFETCH(int32_t, otherCard);
    QFETCH(bool, replayed);

    QVERIFY2(load(replayed,
                  "card id=1 ppis=2 period_ms=10\n"
                  "card id=2 ppis=2 period_ms=10\n",
                  periodicCards(2, 2, 10, 6000)),
             qPrintable(sim_.error()));
    CaptureBuffer &ended = sim_.buffer(6, kFill);
    CaptureBuffer &going = sim_.buffer(6, kFill);
    RecordingReceiver endedWindow;
    RecordingReceiver goingWindow;
    QCOMPARE(sim_.subscribe(0, endedWindow.hwnd(), AM_GotIRQ, 0, 2, ended.data()), 1);
    QCOMPARE(sim_.subscribe(otherCard, goingWindow.hwnd(), AM_GotIRQ, 0, 2, going.data()), 1);
    QTRY_VERIFY(endedWindow.messages.size() >= 2);

    QCOMPARE(sim_.unsubscribe(0, endedWindow.hwnd()), 1);
    const QByteArray sentinel(6, 'S');
    ended.fill('S');
    const auto seen = goingWindow.messages.size();
    QTRY_VERIFY(goingWindow.messages.size() >= seen + 3);
    QCOMPARE(ended.read(), sentinel);
}

void TestSimInterrupts::threadPerCardWhileSubscribed() {
    QVERIFY2(sim_.load("card id=1 ppis=1 period_ms=10\n"
                       "card id=2 ppis=1 period_ms=10\n"),
             qPrintable(sim_.error()));
    CaptureBuffer &buffer = sim_.buffer(3);
    RecordingReceiver first;
    RecordingReceiver second;
    const HWND one = first.hwnd();
    const HWND two = second.hwnd();
    const int idle = ThreadCount();

    QCOMPARE(sim_.subscribe(0, one, AM_GotIRQ, 0, 1, buffer.data()), 1);
    QCOMPARE(sim_.subscribe(0, two, AM_GotIRQ, 0, 1, buffer.data()), 1);
    QTRY_COMPARE(ThreadCount(), idle + 1);
    QCOMPARE(sim_.subscribe(1, one, AM_GotIRQ, 0, 1, buffer.data()), 1);
    QTRY_COMPARE(ThreadCount(), idle + 2);

    QCOMPARE(sim_.unsubscribe(0, one), 1);
    QCOMPARE(ThreadCount(), idle + 2); // card 0 still has a subscription
    QCOMPARE(sim_.unsubscribe(0, two), 1);
    QTRY_COMPARE(ThreadCount(), idle + 1);
    QCOMPARE(sim_.unsubscribe(1, one), 1);
    QTRY_COMPARE(ThreadCount(), idle);

    // A card that stopped starts again with its next subscription.
    const auto seen = second.messages.size();
    QCOMPARE(sim_.subscribe(0, two, AM_GotIRQ, 0, 1, buffer.data()), 1);
    QTRY_VERIFY(second.messages.size() > seen);
    QCOMPARE(ThreadCount(), idle + 1);
    QCOMPARE(sim_.unsubscribe(0, two), 1);
    QTRY_COMPARE(ThreadCount(), idle);
}

void TestSimInterrupts::unloadStopsRunningCards() {
    QVERIFY2(sim_.load("card id=1 ppis=1 period_ms=10\n"
                       "card id=2 ppis=1 period_ms=0\n"),
             qPrintable(sim_.error()));
    CaptureBuffer &paced = sim_.buffer(3);
    CaptureBuffer &flatOut = sim_.buffer(3);
    RecordingReceiver first;
    RecordingReceiver second;
    const int idle = ThreadCount();
    QCOMPARE(sim_.subscribe(0, first.hwnd(), AM_GotIRQ, 0, 1, paced.data()), 1);
    QCOMPARE(sim_.subscribe(1, second.hwnd(), AM_GotIRQ, 0, 1, flatOut.data()), 1);
    QTRY_VERIFY(!first.messages.isEmpty() && !second.messages.isEmpty());

    // Unloaded with both cards running: the library stops its threads before its code goes.
    QVERIFY2(sim_.unload(), qPrintable(sim_.error()));
    QTRY_COMPARE(ThreadCount(), idle);
}

void TestSimInterrupts::notificationOwedToFullQueueDeliveredLater_data() {
    QTest::addColumn<bool>("replayed");

    QTest::newRow("configured card") << false;
    QTest::newRow("replayed card") << true;
}

void TestSimInterrupts::notificationOwedToFullQueueDeliveredLater() {
    QFETCH(bool, replayed);

    // A single interrupt: only a retry can deliver its notification.
    QVERIFY2(load(replayed, "card id=1 ppis=1 period_ms=20 irqs=1\n", periodicCards(1, 1, 20, 1)),
             qPrintable(sim_.error()));
    CaptureBuffer &buffer = sim_.buffer(3, kFill);
    RecordingReceiver filler;
    RecordingReceiver window;
    const QByteArray unwritten(3, char(kFill));

    // Fill the queue; the test stays off the event loop until the notification is owed.
    qsizetype queued = 0;
    while (PostMessageA(filler.hwnd(), 0x8001, 0, 0))
        ++queued;
    QCOMPARE(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    QVERIFY(queued <= qsizetype{QUORVEL_MESSAGE_QUEUE_LIMIT});
    QCOMPARE(sim_.subscribe(0, window.hwnd(), AM_GotIRQ, 0x77, 1, buffer.data()), 1);
    const QDeadlineTimer deadline(10000);
    while (buffer.read() == unwritten && !deadline.hasExpired())
        QThread::yieldCurrentThread();
    QVERIFY(buffer.read() != unwritten);
    // The library writes and posts under one lock: once a call gets through, the post was made.
    sim_.getNumCards();
    QCOMPARE(PostMessageA(filler.hwnd(), 0x8001, 0, 0), 0);
    QCOMPARE(GetLastError(), ERROR_NOT_ENOUGH_QUOTA); // so the notification did not get in

    QTRY_COMPARE_WITH_TIMEOUT(window.messages.size(), 1, 10000);
    QCOMPARE(filler.messages.size(), queued); // it came after the queue had drained
    QCOMPARE(window.messages.first().wParam, uintptr_t{0x77});
    QCOMPARE(window.messages.first().lParam, intptr_t{1});
    QCOMPARE(sim_.unsubscribe(0, window.hwnd()), 1);
}

QTEST_GUILESS_MAIN(TestSimInterrupts)

#include "tst_sim_interrupts.moc"
