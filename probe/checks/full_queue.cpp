#include "lab.h"

#include <numeric>
#include <thread>

namespace quorvel::probe::lab {

namespace {

void checkFullQueue(Lab &lab) {
    Findings findings;
    const std::vector<Subscription *> active = interruptingSubscriptions(lab, findings, 2);
    if (active.empty())
        return;
    // Fills the queue with messages of the probe's own and then does not drain it for a while.
    ProbeWindow &filler = ProbeWindow::make();
    size_t fillDelivered = 0;
    filler.onMessage = [&](uint32_t, uintptr_t, intptr_t) { ++fillDelivered; };
    step("filling the message queue");
    size_t filled = 0;
    while (filled <= QUORVEL_MESSAGE_QUEUE_LIMIT && PostMessageA(filler.hwnd(), kFillMessage, 0, 0))
        ++filled;
    if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) {
        findings.fail("the message queue did not fill (last error " +
                      std::to_string(GetLastError()) + ")");
        findings.finish("");
        return;
    }
    std::vector<std::vector<uint8_t>> bytes;
    for (const Subscription *s : active)
        bytes.push_back(s->buffer->snapshot());
    // Per card: captures seen while the queue was full, each a post that the queue refused.
    std::vector<size_t> captures(active.size(), 0);
    const auto capturesWhileFull = [&] {
        return std::accumulate(captures.begin(), captures.end(), size_t{0});
    };
    const auto minimumHold =
        clampDuration(std::chrono::duration_cast<milliseconds>(2 * largestGap(active, lab.wait)),
                      milliseconds(30), lab.wait / 2);
    const auto fullSince = Clock::now();
    step("holding the message queue full");
    while (Clock::now() - fullSince < lab.wait / 2 &&
           (Clock::now() - fullSince < minimumHold || capturesWhileFull() == 0)) {
        std::this_thread::sleep_for(milliseconds(1));
        for (size_t i = 0; i < active.size(); ++i) {
            std::vector<uint8_t> now = active[i]->buffer->snapshot();
            if (now != bytes[i]) {
                ++captures[i];
                bytes[i] = std::move(now);
            }
        }
    }
    // The library's calls while its posts are refused.
    CallTimes whileFull;
    const int32_t card = active.front()->card;
    timed(whileFull, [&] { return lab.query(card, 0).result; });
    Subscription *extra = timed(whileFull, [&] { return &lab.subscribeTo(card); });
    if (extra->subscribed) {
        // Without a marker: posting one now would have to drain the queue.
        extra->subscribed = !timed(whileFull, [&] {
            return lab.callUnsubscribe(card, extra->window->hwnd(), "while the queue is full");
        });
    }
    const bool stillFull = !PostMessageA(filler.hwnd(), kFillMessage, 0, 0);
    if (!stillFull)
        ++filled;
    const auto heldFor = Clock::now() - fullSince;
    if (whileFull.max() > kSlowCall)
        findings.warn("a call took " + std::to_string(static_cast<int>(inMs(whileFull.max()))) +
                      " ms while the queue was full");

    step("draining the queue, waiting for notifications to resume");
    const auto drainStart = Clock::now();
    std::vector<size_t> seenAfterFill(active.size(), 0);
    // A notification counts as resumed once it comes after the last message of the probe's own.
    for (size_t i = 0; i < active.size(); ++i) {
        Subscription *s = active[i];
        auto previous = s->window->onMessage;
        s->window->onMessage = [&, i, previous](uint32_t message, uintptr_t w, intptr_t l) {
            previous(message, w, l);
            if (message == AM_GotIRQ && fillDelivered >= filled)
                ++seenAfterFill[i];
        };
    }
    // A card that captured while its posts were refused owes a notification; one that did not
    // (it stopped interrupting) owes none.
    const auto owedAndMissing = [&](size_t i) { return captures[i] > 0 && seenAfterFill[i] == 0; };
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
    findings.figures.insert("held_full_ms", static_cast<qint64>(inMs(heldFor)));
    findings.figures.insert("captures_while_full", static_cast<qint64>(capturesWhileFull()));
    findings.figures.insert("resumed_within_ms",
                            static_cast<qint64>(inMs(Clock::now() - drainStart)));
    findings.figures.insert("calls_while_full", whileFull.figures());
    if (capturesWhileFull() == 0) {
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
