#include "lab.h"

#include <numeric>
#include <thread>

namespace quorvel::probe::lab {

namespace {

// The probe's own messages that fill the queue, and how many of them were posted and delivered.
struct QueueFiller {
    ProbeWindow *window = nullptr;
    size_t posted = 0;
    size_t delivered = 0;
};

// Posts the probe's own messages until the queue refuses one; false when it refuses none with
// 1816, which the last error then tells.
bool fillQueue(QueueFiller &filler) {
    filler.window = &ProbeWindow::make();
    filler.window->onMessage = [&filler](uint32_t, uintptr_t, intptr_t) { ++filler.delivered; };
    step("filling the message queue");
    while (filler.posted <= QUORVEL_MESSAGE_QUEUE_LIMIT &&
           PostMessageA(filler.window->hwnd(), kFillMessage, 0, 0))
        ++filler.posted;
    return GetLastError() == ERROR_NOT_ENOUGH_QUOTA;
}

// While the queue is full, every capture a card makes is a post that the queue refused.
struct FullQueueHold {
    Clock::time_point since;
    std::vector<size_t> captures; // per card
    size_t totalCaptures() const {
        return std::accumulate(captures.begin(), captures.end(), size_t{0});
    }
};

// Keeps the queue full, without draining it, for a drawn number of the largest gaps between
// notifications, and on until a capture is seen, within half the wait; counts the captures.
FullQueueHold holdQueueFull(Lab &lab, const std::vector<Subscription *> &active) {
    std::vector<std::vector<uint8_t>> bytes;
    for (const Subscription *s : active)
        bytes.push_back(s->buffer->snapshot());
    FullQueueHold hold;
    hold.captures.assign(active.size(), 0);
    // Many periods, as many as the dice say, within half the card wait.
    const auto minimumHold = clampDuration(
        std::chrono::duration_cast<milliseconds>(static_cast<long>(lab.dice.between(4, 20)) *
                                                 largestGap(active, lab.wait)),
        milliseconds(30), lab.wait / 2);
    hold.since = Clock::now();
    step("holding the message queue full");
    while (Clock::now() - hold.since < lab.wait / 2 &&
           (Clock::now() - hold.since < minimumHold || hold.totalCaptures() == 0)) {
        std::this_thread::sleep_for(milliseconds(1));
        for (size_t i = 0; i < active.size(); ++i) {
            std::vector<uint8_t> now = active[i]->buffer->snapshot();
            if (now != bytes[i]) {
                ++hold.captures[i];
                bytes[i] = std::move(now);
            }
        }
    }
    return hold;
}

// The library's calls while its posts are refused: a query, a subscription and its end.
CallTimes callWhileFull(Lab &lab, int32_t card) {
    CallTimes whileFull;
    timed(whileFull, [&] { return lab.query(card, 0).result; });
    Subscription *extra = timed(whileFull, [&] { return &lab.subscribeTo(card); });
    if (extra->subscribed) {
        // Without a marker: posting one now would have to drain the queue.
        extra->subscribed = !timed(whileFull, [&] {
            return lab.callUnsubscribe(card, extra->window->hwnd(), "while the queue is full");
        });
    }
    return whileFull;
}

// Lets the queue drain and waits for the cards' notifications to resume: a card that captured
// while its posts were refused owes one; one that did not (it stopped interrupting) owes none.
void waitForResumedNotifications(Lab &lab, const std::vector<Subscription *> &active,
                                 const QueueFiller &filler, const FullQueueHold &hold,
                                 Findings &findings) {
    std::vector<size_t> seenAfterFill(active.size(), 0);
    // A notification counts as resumed once it comes after the last message of the probe's own.
    for (size_t i = 0; i < active.size(); ++i) {
        Subscription *s = active[i];
        auto previous = s->window->onMessage;
        s->window->onMessage = [&, i, previous](uint32_t message, uintptr_t w, intptr_t l) {
            previous(message, w, l);
            if (message == AM_GotIRQ && filler.delivered >= filler.posted)
                ++seenAfterFill[i];
        };
    }
    const auto owedAndMissing = [&](size_t i) {
        return hold.captures[i] > 0 && seenAfterFill[i] == 0;
    };
    lab.waitFor(
        [&] {
            for (size_t i = 0; i < active.size(); ++i)
                if (owedAndMissing(i))
                    return false;
            return true;
        },
        lab.wait);
    for (size_t i = 0; i < active.size(); ++i) {
        if (owedAndMissing(i))
            findings.fail(cardName(active[i]->card) +
                          ": no notification came after the queue drained");
    }
}

void checkFullQueue(Lab &lab) {
    Findings findings;
    const std::vector<Subscription *> active = interruptingSubscriptions(lab, findings, 2);
    if (active.empty())
        return;
    QueueFiller filler;
    if (!fillQueue(filler)) {
        findings.fail("the message queue did not fill (last error " +
                      std::to_string(GetLastError()) + ")");
        findings.finish("");
        return;
    }
    const FullQueueHold hold = holdQueueFull(lab, active);
    Exercise(Rule::FullQueue, static_cast<qint64>(hold.totalCaptures()));
    const CallTimes whileFull = callWhileFull(lab, active.front()->card);
    const bool stillFull = !PostMessageA(filler.window->hwnd(), kFillMessage, 0, 0);
    if (!stillFull)
        ++filler.posted;
    const auto heldFor = Clock::now() - hold.since;
    if (whileFull.max() > kSlowCall)
        findings.warn("a call took " + std::to_string(static_cast<int>(inMs(whileFull.max()))) +
                      " ms while the queue was full");

    step("draining the queue, waiting for notifications to resume");
    const auto drainStart = Clock::now();
    waitForResumedNotifications(lab, active, filler, hold, findings);
    findings.figures.insert("held_full_ms", static_cast<qint64>(inMs(heldFor)));
    findings.figures.insert("captures_while_full", static_cast<qint64>(hold.totalCaptures()));
    findings.figures.insert("resumed_within_ms",
                            static_cast<qint64>(inMs(Clock::now() - drainStart)));
    findings.figures.insert("calls_while_full", whileFull.figures());
    if (hold.totalCaptures() == 0) {
        findings.skip("no capture was seen while the queue was full");
        return;
    }
    findings.finish("posts refused with 1816 for " +
                    std::to_string(static_cast<int>(inMs(heldFor))) +
                    " ms; the library kept working, its calls returned promptly and notifications "
                    "resumed");
}

const CheckRegistration
    registered({.order = 60,
                .name = "full-queue",
                .what = "posts refused with 1816 while the queue is full, then resumed",
                .run = checkFullQueue});

} // namespace

} // namespace quorvel::probe::lab
