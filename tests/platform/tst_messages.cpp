// Posted messages as the program and the driver library use them: handles, delivery on the
// user-interface thread from any thread, nested event loops, refusals with their last-error codes,
// and a user interface that keeps running while a flood of messages goes on.

#include "quorvel/handler_boundary.h"
#include "quorvel/message_receiver.h"
#include "quorvel_messages.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <deque>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using quorvel::platform::MessageReceiver;

namespace {

constexpr int kWait = 10000; // bound of every wait, in milliseconds; no test relies on it passing

constexpr uint32_t kPlain = 0x0400;    // an ordinary message; wParam carries its sequence number
constexpr uint32_t kOpenLoop = 0x0500; // makes the receiver of the nested-loop test run its loop
constexpr uint32_t kSentinel = 0x0600;
constexpr uint32_t kMarker = 0xBEEF; // a last error no call sets, to see that a call left it alone
constexpr intptr_t kFromUi = 1;
constexpr intptr_t kFromWorker = 2;
constexpr uint32_t kLimit = QUORVEL_MESSAGE_QUEUE_LIMIT;

const HWND kNeverMade = reinterpret_cast<HWND>(~0ull);

// What a handle given to the layer names.
enum class Handle { Null, NeverMade, Destroyed, Live };

// How many nested event loops the test is running at the moment.
int nestedLoopDepth = 0;

struct Delivery {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    QThread *thread;
    int depth;
    bool sameFollows; // what the layer told the handler of a later message of the same number
};

// Records every message it receives, with the thread and loop depth it arrived on. The log may
// live outside the receiver, to look at it after the receiver is gone.
class Recorder final : public MessageReceiver {
public:
    explicit Recorder(std::vector<Delivery> *log = nullptr) : log_(log ? log : &own_) {}

    intptr_t receiveMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        log_->push_back({message, wParam, lParam, QThread::currentThread(), nestedLoopDepth,
                         sameMessageFollows()});
        if (onMessage)
            onMessage(log_->back());
        return 0;
    }

    const std::vector<Delivery> &log() const { return *log_; }
    size_t count(uint32_t message) const {
        return static_cast<size_t>(std::count_if(
            log_->begin(), log_->end(), [&](const Delivery &d) { return d.message == message; }));
    }

    // Runs after a message is recorded; may throw, run an event loop or destroy receivers.
    std::function<void(const Delivery &)> onMessage;

private:
    std::vector<Delivery> own_;
    std::vector<Delivery> *log_;
};

// Describes the first break in the run of `message`s: their wParams must count 0, 1, 2, ... and
// all of them must have arrived on the user-interface thread. Empty when there is none.
QString sequenceFault(const std::vector<Delivery> &log, uint32_t message) {
    uintptr_t expected = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        const Delivery &d = log[i];
        if (d.message != message)
            continue;
        if (d.thread != qApp->thread())
            return QStringLiteral("delivery %1 arrived on another thread").arg(i);
        if (d.wParam != expected)
            return QStringLiteral("delivery %1 of message %2: number %3, expected %4")
                .arg(i)
                .arg(message)
                .arg(d.wParam)
                .arg(expected);
        ++expected;
    }
    return {};
}

} // namespace

Q_DECLARE_METATYPE(Handle)

class TestMessages : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void handleMadeOnFirstUse();
    void handlesNeverReused();
    void valuesArriveIntact_data();
    void valuesArriveIntact();
    void sendersKeepTheirOrder_data();
    void sendersKeepTheirOrder();
    void nestedLoopKeepsDelivering_data();
    void nestedLoopKeepsDelivering();
    void loopsNestedInOneBatch();
    void deadHandlesRefused_data();
    void deadHandlesRefused();
    void droppedWhenReceiverDestroyed_data();
    void droppedWhenReceiverDestroyed();
    void dropWaitingMessages_data();
    void dropWaitingMessages();
    void queueLimit();
    void limitCountsMessagesTakenForDelivery();
    void sameMessageFollowsWithinAStep_data();
    void sameMessageFollowsWithinAStep();
    void lastErrorIsPerThread();
    void failingHandlerDoesNotStopDelivery();
    void uiRunsDuringFlood_data();
    void uiRunsDuringFlood();
};

void TestMessages::init() {
    SetLastError(ERROR_SUCCESS);
}

// Every test leaves the shared queue empty: the queue is first in, first out, so once a message
// posted last has arrived, everything before it has been delivered or dropped.
void TestMessages::cleanup() {
    quorvel::platform::SetFailureReporter({});
    Recorder sentinel;
    // The queue may still be full; the wait evaluates its condition more than once.
    bool posted = false;
    auto postOnce = [&] {
        return posted = posted || PostMessageA(sentinel.hwnd(), kSentinel, 0, 0);
    };
    QTRY_VERIFY_WITH_TIMEOUT(postOnce(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(sentinel.log().size(), size_t(1), kWait);
}

void TestMessages::handleMadeOnFirstUse() {
    Recorder first, second;
    const HWND handle = first.hwnd();
    QVERIFY(handle != nullptr);
    QCOMPARE(first.hwnd(), handle);
    QVERIFY(IsWindow(handle) != 0);
    QVERIFY(second.hwnd() != nullptr);
    QVERIFY(second.hwnd() != handle);
}

void TestMessages::handlesNeverReused() {
    // Receivers come and go with a changing set alive at once, as windows do in a long run.
    std::unordered_set<HWND> seen;
    std::deque<std::unique_ptr<Recorder>> alive;
    std::vector<HWND> gone;
    for (int i = 0; i < 5000; ++i) {
        auto receiver = std::make_unique<Recorder>();
        const HWND handle = receiver->hwnd();
        QVERIFY(handle != nullptr);
        QVERIFY2(seen.insert(handle).second,
                 qPrintable(QStringLiteral("handle %1 given twice")
                                .arg(reinterpret_cast<quintptr>(handle), 0, 16)));
        alive.push_back(std::move(receiver));
        if (i % 3 != 0) {
            gone.push_back(alive.front()->hwnd());
            alive.pop_front();
        }
    }
    for (HWND handle : gone)
        QVERIFY(IsWindow(handle) == 0);
    for (const auto &receiver : alive)
        QVERIFY(IsWindow(receiver->hwnd()) != 0);
}

void TestMessages::valuesArriveIntact_data() {
    QTest::addColumn<uint>("message");
    QTest::addColumn<quint64>("wParam");
    QTest::addColumn<qint64>("lParam");

    QTest::newRow("all zero") << 0u << quint64(0) << qint64(0);
    QTest::newRow("all bits set") << 0xFFFFFFFFu << ~quint64(0) << qint64(-1);
    QTest::newRow("most negative lParam")
        << kPlain << quint64(1) << std::numeric_limits<qint64>::min();
    QTest::newRow("largest lParam") << kPlain << quint64(1) << std::numeric_limits<qint64>::max();
    QTest::newRow("only the high wParam bit") << 0x8000u << (quint64(1) << 63) << qint64(0);
    QTest::newRow("pointer-like values")
        << kPlain << quint64(0x00007F12'3456'7890) << qint64(0x00007F12'3456'7898);
}

void TestMessages::valuesArriveIntact() {
    QFETCH(uint, message);
    QFETCH(quint64, wParam);
    QFETCH(qint64, lParam);

    Recorder receiver;
    const HWND window = receiver.hwnd();
    int32_t posted = 0;
    std::thread([&] {
        posted = PostMessageA(window, message, static_cast<uintptr_t>(wParam),
                              static_cast<intptr_t>(lParam));
    }).join();
    QVERIFY(posted != 0);

    QTRY_COMPARE_WITH_TIMEOUT(receiver.log().size(), size_t(1), kWait);
    const Delivery &d = receiver.log().front();
    QCOMPARE(d.message, message);
    QCOMPARE(quint64(d.wParam), wParam);
    QCOMPARE(qint64(d.lParam), lParam);
    QCOMPARE(d.thread, qApp->thread());
}

void TestMessages::sendersKeepTheirOrder_data() {
    QTest::addColumn<int>("senders");
    QTest::addColumn<int>("perSender");

    // All of them stay under the queue limit, even if none were delivered before the last post.
    QTest::newRow("one sender") << 1 << 5000;
    QTest::newRow("two senders at once") << 2 << 4000;
    QTest::newRow("eight senders at once") << 8 << 1200;
}

void TestMessages::sendersKeepTheirOrder() {
    QFETCH(int, senders);
    QFETCH(int, perSender);

    Recorder receiver;
    const HWND window = receiver.hwnd();
    std::atomic<int> refused{0};
    std::latch start(senders);
    std::vector<std::jthread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            // Each sender has its own message number, to tell its messages apart.
            const uint32_t message = kPlain + static_cast<uint32_t>(s);
            start.arrive_and_wait();
            for (int i = 0; i < perSender; ++i) {
                if (!PostMessageA(window, message, static_cast<uintptr_t>(i), -intptr_t(s)))
                    ++refused;
            }
        });
    }

    const auto total = static_cast<size_t>(senders * perSender);
    QTRY_COMPARE_WITH_TIMEOUT(receiver.log().size() + static_cast<size_t>(refused.load()), total,
                              kWait);
    QCOMPARE(refused.load(), 0);
    for (int s = 0; s < senders; ++s) {
        const uint32_t message = kPlain + static_cast<uint32_t>(s);
        const QString fault = sequenceFault(receiver.log(), message);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QCOMPARE(receiver.count(message), size_t(perSender));
    }
    for (const Delivery &d : receiver.log())
        QCOMPARE(d.lParam, -intptr_t(d.message - kPlain));
}

void TestMessages::nestedLoopKeepsDelivering_data() {
    QTest::addColumn<bool>("fromHandler"); // the loop runs inside receiveMessage, else a timer's
    QTest::addColumn<int>("queuedBefore"); // messages already waiting when the loop starts
    QTest::addColumn<int>("postedDuring"); // messages a worker thread posts while it runs
    QTest::addColumn<int>("awaited");      // messages the loop waits for before it ends
    QTest::addColumn<bool>("endsOutside"); // the rest arrive after the loop, in the outer pass

    QTest::newRow("in a handler: posted while it runs") << true << 0 << 5 << 5 << false;
    QTest::newRow("in a handler: already queued behind it") << true << 5 << 0 << 5 << false;
    QTest::newRow("in a handler: queued and posted") << true << 100 << 100 << 200 << false;
    // More messages than one pass delivers: the nested loop ends before the rest.
    QTest::newRow("in a handler: outer pass resumes after") << true << 9000 << 0 << 1 << true;
    QTest::newRow("started by a timer: posted while it runs") << false << 0 << 5 << 5 << false;
}

void TestMessages::nestedLoopKeepsDelivering() {
    QFETCH(bool, fromHandler);
    QFETCH(int, queuedBefore);
    QFETCH(int, postedDuring);
    QFETCH(int, awaited);
    QFETCH(bool, endsOutside);

    std::jthread worker;
    Recorder receiver;
    const HWND window = receiver.hwnd();
    QEventLoop *running = nullptr;
    bool loopEnded = false, awaitedInLoop = false;

    // A modal loop as a dialog runs it: it ends once the messages it waits for have arrived.
    auto runLoop = [&] {
        QEventLoop loop;
        running = &loop;
        ++nestedLoopDepth;
        QTimer::singleShot(0, &loop, [&] {
            worker = std::jthread([window, queuedBefore, postedDuring] {
                for (int i = 0; i < postedDuring; ++i)
                    PostMessageA(window, kPlain, static_cast<uintptr_t>(queuedBefore + i),
                                 kFromWorker);
            });
        });
        // Only a safety net: the loop failing to see its messages shows as awaitedInLoop.
        QTimer::singleShot(kWait, &loop, &QEventLoop::quit);
        loop.exec();
        awaitedInLoop = receiver.count(kPlain) >= size_t(awaited);
        --nestedLoopDepth;
        running = nullptr;
        loopEnded = true;
    };
    receiver.onMessage = [&](const Delivery &d) {
        if (d.message == kOpenLoop)
            runLoop();
        else if (running && receiver.count(kPlain) >= size_t(awaited))
            running->quit();
    };

    if (fromHandler)
        QVERIFY(PostMessageA(window, kOpenLoop, 0, 0) != 0);
    else
        QTimer::singleShot(0, this, runLoop);
    for (int i = 0; i < queuedBefore; ++i)
        QVERIFY(PostMessageA(window, kPlain, static_cast<uintptr_t>(i), kFromUi) != 0);

    const auto total = size_t(queuedBefore + postedDuring);
    QTRY_VERIFY_WITH_TIMEOUT(loopEnded && receiver.count(kPlain) == total, 3 * kWait);
    QVERIFY2(awaitedInLoop, "the nested loop did not get the messages it waited for");

    const std::vector<Delivery> &log = receiver.log();
    QCOMPARE(log.size(), total + (fromHandler ? 1 : 0));
    if (fromHandler)
        QCOMPARE(log.front().message, kOpenLoop);
    const QString fault = sequenceFault(log, kPlain);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    const size_t first = fromHandler ? 1 : 0;
    for (size_t i = first; i < log.size(); ++i) {
        QCOMPARE(log[i].lParam, log[i].wParam < uintptr_t(queuedBefore) ? kFromUi : kFromWorker);
        if (i < first + size_t(awaited))
            QVERIFY2(log[i].depth == 1, qPrintable(QStringLiteral("message %1 outside").arg(i)));
    }
    QCOMPARE(log.back().depth == 0, endsOutside);
}

void TestMessages::loopsNestedInOneBatch() {
    // Two boxes, the second opened inside the first by a message that waited behind the first
    // one's: the inner loop must still get the messages behind both.
    constexpr int kPlainCount = 5;
    Recorder receiver;
    const HWND window = receiver.hwnd();
    int deepest = 0;
    receiver.onMessage = [&](const Delivery &d) {
        if (d.message != kOpenLoop)
            return;
        QEventLoop loop;
        ++nestedLoopDepth;
        deepest = std::max(deepest, nestedLoopDepth);
        QTimer poll;
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (receiver.count(kPlain) == size_t(kPlainCount))
                loop.quit();
        });
        poll.start(1);
        QTimer::singleShot(kWait, &loop, &QEventLoop::quit);
        loop.exec();
        --nestedLoopDepth;
    };
    QVERIFY(PostMessageA(window, kOpenLoop, 0, 0) != 0);
    QVERIFY(PostMessageA(window, kOpenLoop, 1, 0) != 0);
    for (int i = 0; i < kPlainCount; ++i)
        QVERIFY(PostMessageA(window, kPlain, static_cast<uintptr_t>(i), 0) != 0);

    QTRY_COMPARE_WITH_TIMEOUT(receiver.log().size(), size_t(2 + kPlainCount), kWait);
    QCOMPARE(deepest, 2);
    for (const Delivery &d : receiver.log())
        QCOMPARE(d.depth, d.message == kOpenLoop ? int(d.wParam) : 2);
    const QString fault = sequenceFault(receiver.log(), kPlain);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestMessages::deadHandlesRefused_data() {
    QTest::addColumn<Handle>("handle");

    QTest::newRow("null") << Handle::Null;
    QTest::newRow("never made") << Handle::NeverMade;
    QTest::newRow("receiver destroyed") << Handle::Destroyed;
    QTest::newRow("live receiver") << Handle::Live;
}

void TestMessages::deadHandlesRefused() {
    QFETCH(Handle, handle);

    Recorder receiver;
    HWND window = nullptr;
    if (handle == Handle::NeverMade)
        window = kNeverMade;
    else if (handle == Handle::Destroyed)
        window = Recorder().hwnd();
    else if (handle == Handle::Live)
        window = receiver.hwnd();
    const bool live = handle == Handle::Live;

    QCOMPARE(IsWindow(window) != 0, live);
    SetLastError(kMarker);
    QCOMPARE(PostMessageA(window, kPlain, 0, 0) != 0, live);
    if (!live)
        QCOMPARE(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    else
        QTRY_COMPARE_WITH_TIMEOUT(receiver.log().size(), size_t(1), kWait);
}

void TestMessages::droppedWhenReceiverDestroyed_data() {
    QTest::addColumn<bool>("duringDelivery");

    QTest::newRow("destroyed before the loop runs") << false;
    QTest::newRow("destroyed by a handler in the same pass") << true;
}

void TestMessages::droppedWhenReceiverDestroyed() {
    QFETCH(bool, duringDelivery);

    std::vector<Delivery> goneLog;
    auto gone = std::make_unique<Recorder>(&goneLog);
    Recorder kept;
    const HWND goneWindow = gone->hwnd();
    for (uintptr_t i = 0; i < 10; ++i) {
        QVERIFY(PostMessageA(goneWindow, kPlain, i, 0) != 0);
        QVERIFY(PostMessageA(kept.hwnd(), kPlain, i, 0) != 0);
    }
    if (duringDelivery) {
        kept.onMessage = [&](const Delivery &) { gone.reset(); };
    } else {
        gone.reset();
        QCOMPARE(PostMessageA(goneWindow, kPlain, 10, 0), 0);
    }
    // Made while the dead receiver's messages still wait: they must not find their way to it.
    Recorder later;
    QVERIFY(later.hwnd() != goneWindow);

    QTRY_COMPARE_WITH_TIMEOUT(kept.log().size(), size_t(10), kWait);
    const QString fault = sequenceFault(kept.log(), kPlain);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // Its first message comes before the first one of the receiver that destroys it.
    QCOMPARE(goneLog.size(), size_t(duringDelivery ? 1 : 0));
    QVERIFY(later.log().empty());
    QVERIFY(IsWindow(goneWindow) == 0);
}

void TestMessages::dropWaitingMessages_data() {
    QTest::addColumn<bool>("duringDelivery");

    QTest::newRow("all waiting in the queue") << false;
    QTest::newRow("some taken out for delivery") << true;
}

void TestMessages::dropWaitingMessages() {
    QFETCH(bool, duringDelivery);

    std::vector<Delivery> droppedLog;
    Recorder dropped(&droppedLog), kept;
    // Together they fill the queue, so the post after the drop is accepted only if the dropped
    // messages no longer count.
    const uintptr_t each = kLimit / 2;
    for (uintptr_t i = 0; i < each; ++i) {
        QVERIFY(PostMessageA(dropped.hwnd(), kPlain, i, 0) != 0);
        QVERIFY(PostMessageA(kept.hwnd(), kPlain, i, 0) != 0);
    }
    int32_t postedAfter = 0;
    auto drop = [&] {
        dropped.dropWaitingMessages();
        postedAfter = PostMessageA(dropped.hwnd(), kPlain, each, 0);
    };
    if (duringDelivery) {
        // The first of `dropped` is delivered; the rest were taken out with this one.
        kept.onMessage = [&](const Delivery &d) {
            if (d.wParam == 0)
                drop();
        };
    } else {
        drop();
    }

    QTRY_COMPARE_WITH_TIMEOUT(kept.log().size(), size_t(each), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!droppedLog.empty() && droppedLog.back().wParam == each, kWait);
    QVERIFY(postedAfter != 0);
    std::vector<uintptr_t> arrived;
    for (const Delivery &d : droppedLog)
        arrived.push_back(d.wParam);
    const std::vector<uintptr_t> expected =
        duringDelivery ? std::vector<uintptr_t>{0, each} : std::vector<uintptr_t>{each};
    QCOMPARE(arrived, expected);
    const QString fault = sequenceFault(kept.log(), kPlain);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestMessages::queueLimit() {
    Recorder receiver;
    const HWND window = receiver.hwnd();

    // Nothing runs the event loop here, so every message posted stays queued.
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < kLimit; ++i)
        accepted += PostMessageA(window, kPlain, i, 0) != 0 ? 1u : 0u;
    QCOMPARE(accepted, kLimit);

    QCOMPARE(PostMessageA(window, kPlain, kLimit, 0), 0);
    QCOMPARE(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    int32_t workerPosted = -1;
    uint32_t workerError = ERROR_SUCCESS;
    std::thread([&] {
        workerPosted = PostMessageA(window, kPlain, kLimit, 0);
        workerError = GetLastError();
    }).join();
    QCOMPARE(workerPosted, 0);
    QCOMPARE(workerError, ERROR_NOT_ENOUGH_QUOTA);

    QTRY_COMPARE_WITH_TIMEOUT(receiver.log().size(), size_t(kLimit), kWait);
    QVERIFY(PostMessageA(window, kPlain, kLimit, 0) != 0);
    QTRY_COMPARE_WITH_TIMEOUT(receiver.log().size(), size_t(kLimit) + 1, kWait);
    // The refused ones were not queued after all.
    const QString fault = sequenceFault(receiver.log(), kPlain);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestMessages::limitCountsMessagesTakenForDelivery() {
    // The layer takes waiting messages out of its queue in batches; until each is delivered it
    // still waits, and counts against the limit.
    Recorder receiver;
    const HWND window = receiver.hwnd();
    for (uint32_t i = 0; i < kLimit; ++i)
        QVERIFY(PostMessageA(window, kPlain, i, 0) != 0);
    int32_t accepted = 0, refused = 0;
    uint32_t refusal = ERROR_SUCCESS;
    receiver.onMessage = [&](const Delivery &d) {
        if (d.wParam != 0)
            return;
        // The first message is out of the queue now; the other 9,999 still wait.
        std::thread([&] {
            accepted = PostMessageA(window, kPlain, kLimit, 0);
            refused = PostMessageA(window, kPlain, kLimit + 1, 0);
            refusal = GetLastError();
        }).join();
    };
    QTRY_COMPARE_WITH_TIMEOUT(receiver.log().size(), size_t(kLimit) + 1, kWait);
    QVERIFY(accepted != 0);
    QCOMPARE(refused, 0);
    QCOMPARE(refusal, ERROR_NOT_ENOUGH_QUOTA);
    const QString fault = sequenceFault(receiver.log(), kPlain);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestMessages::sameMessageFollowsWithinAStep_data() {
    // Messages posted before the loop runs, as receiver (a or b) and number (1 or 2); the
    // handler of each is told whether its receiver gets the same number again behind it.
    QTest::addColumn<QString>("posted");
    QTest::addColumn<QString>("follows"); // y or n per message, in the order delivered

    QTest::newRow("a single message") << "a1"
                                      << "n";
    QTest::newRow("a run to one receiver") << "a1 a1 a1"
                                           << "y y n";
    QTest::newRow("another receiver between") << "a1 b1 a1 b1"
                                              << "y y n n";
    QTest::newRow("another number between") << "a1 a2 a1 a2"
                                            << "y y n n";
}

void TestMessages::sameMessageFollowsWithinAStep() {
    QFETCH(QString, posted);
    QFETCH(QString, follows);

    std::vector<Delivery> log;
    Recorder a(&log), b(&log);
    for (const QString &message : posted.split(' ')) {
        const HWND window = message[0] == 'a' ? a.hwnd() : b.hwnd();
        const auto number = kPlain + static_cast<uint32_t>(message[1].digitValue());
        QVERIFY(PostMessageA(window, number, 0, 0) != 0);
    }
    const QStringList expected = follows.split(' ');
    QTRY_COMPARE_WITH_TIMEOUT(log.size(), size_t(expected.size()), kWait);
    QStringList told;
    for (const Delivery &d : log)
        told.append(d.sameFollows ? "y" : "n");
    QCOMPARE(told, expected);
}

void TestMessages::lastErrorIsPerThread() {
    constexpr size_t kThreads = 4;
    std::array<uint32_t, kThreads> afterSet{}, afterFailure{};
    int32_t posted = -1;
    SetLastError(kMarker);
    {
        // Every thread sets its own code before any reads, and one fails a post while the others
        // hold theirs.
        std::barrier step(kThreads);
        std::vector<std::jthread> threads;
        for (size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                SetLastError(1000 + uint32_t(t));
                step.arrive_and_wait();
                afterSet[t] = GetLastError();
                step.arrive_and_wait();
                if (t == 0)
                    posted = PostMessageA(kNeverMade, kPlain, 0, 0);
                step.arrive_and_wait();
                afterFailure[t] = GetLastError();
            });
        }
    }
    QCOMPARE(posted, 0);
    for (size_t t = 0; t < kThreads; ++t) {
        QCOMPARE(afterSet[t], 1000 + uint32_t(t));
        QCOMPARE(afterFailure[t], t == 0 ? ERROR_INVALID_WINDOW_HANDLE : 1000 + uint32_t(t));
    }
    QCOMPARE(GetLastError(), kMarker);
}

void TestMessages::failingHandlerDoesNotStopDelivery() {
    std::vector<std::string> reports;
    quorvel::platform::SetFailureReporter(
        [&](const std::string &message) { reports.push_back(message); });

    Recorder receiver;
    receiver.onMessage = [](const Delivery &d) {
        if (d.wParam == 1)
            throw std::runtime_error("message 1 refused");
        if (d.wParam == 3)
            throw 3;
    };
    const HWND window = receiver.hwnd();
    std::thread([window] {
        for (uintptr_t i = 0; i < 6; ++i)
            PostMessageA(window, kPlain, i, 0);
    }).join();

    QTRY_COMPARE_WITH_TIMEOUT(receiver.log().size(), size_t(6), kWait);
    const QString fault = sequenceFault(receiver.log(), kPlain);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(reports.size(), size_t(2));
    QCOMPARE(reports[0], std::string("message 1 refused"));
    QVERIFY(!reports[1].empty());
}

void TestMessages::uiRunsDuringFlood_data() {
    QTest::addColumn<bool>("timer"); // a timer's timeout, else a call queued to the event loop

    QTest::newRow("timer") << true;
    QTest::newRow("queued call") << false;
}

void TestMessages::uiRunsDuringFlood() {
    QFETCH(bool, timer);

    Recorder receiver;
    const HWND window = receiver.hwnd();
    // The queue is full before the user interface asks for its turn, and stays so: every message
    // delivered brings one more, so the flood does not end by itself, however the threads of a
    // loaded machine are scheduled.
    for (uint32_t i = 0; i < kLimit; ++i)
        QVERIFY(PostMessageA(window, kPlain, i, 0) != 0);
    int64_t posted = kLimit;
    bool stop = false;
    int32_t refusedRefills = 0;
    receiver.onMessage = [&](const Delivery &) {
        if (stop)
            return;
        if (PostMessageA(window, kPlain, static_cast<uintptr_t>(posted), 0))
            ++posted;
        else
            ++refusedRefills;
    };

    bool ran = false;
    int64_t waitingWhenRan = 0;
    QObject context;
    auto uiWork = [&] {
        ran = true;
        waitingWhenRan = posted - int64_t(receiver.log().size());
    };
    if (timer)
        QTimer::singleShot(1, &context, uiWork);
    else
        QMetaObject::invokeMethod(&context, uiWork, Qt::QueuedConnection);

    QTRY_VERIFY_WITH_TIMEOUT(ran, kWait);
    stop = true;
    QVERIFY2(waitingWhenRan > 0, "the flood was over before the user interface got its turn");
    QCOMPARE(refusedRefills, 0); // a delivered message no longer counts against the limit

    QTRY_COMPARE_WITH_TIMEOUT(int64_t(receiver.log().size()), posted, 3 * kWait);
    const QString fault = sequenceFault(receiver.log(), kPlain);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

QTEST_GUILESS_MAIN(TestMessages)
#include "tst_messages.moc"
