#include "lab.h"

namespace quorvel::probe::lab {

namespace {

void checkRefusals(Lab &lab) {
    Findings findings;
    QJsonObject codes;
    // A refusal must set a nonzero last error: the window shows it as the reason.
    const auto refused = [&](const char *key, const std::string &call, bool result,
                             uint32_t error) {
        if (result)
            return false;
        if (error == kErrorSentinel)
            findings.fail(call + " is refused without setting the last error");
        else if (error == ERROR_SUCCESS)
            findings.fail(call + " is refused with last error 0");
        codes.insert(QLatin1String(key), static_cast<qint64>(error));
        return true;
    };
    // Refused subscriptions are watched until the end: nothing may reach their windows or
    // buffers.
    std::vector<Subscription *> refusedSubscriptions;
    const auto subscribeOutside = [&](const char *key, int32_t card, uint32_t ppis,
                                      const std::string &call, const std::string &acceptedWarning) {
        Subscription &s = lab.subscribeTo(card, ppis);
        if (refused(key, call, s.subscribed, s.refusal)) {
            refusedSubscriptions.push_back(&s);
        } else {
            if (!acceptedWarning.empty())
                findings.warn(acceptedWarning);
            lab.unsubscribeFrom(s);
        }
    };
    subscribeOutside("subscribe_card_below", -1, 1, "IRQMsgSubscribeData(card -1)",
                     "a subscription to card -1 is accepted");
    const int32_t beyond = lab.listedCards;
    subscribeOutside("subscribe_card_beyond", beyond, 1,
                     "IRQMsgSubscribeData(card " + std::to_string(beyond) + ")",
                     "a subscription to card " + std::to_string(beyond) +
                         ", outside the cards, is accepted");
    if (lab.listedCards > 0) {
        {
            // A window that was never subscribed.
            ProbeWindow &stranger = ProbeWindow::make();
            SetLastError(kErrorSentinel);
            const int32_t result =
                lab.callUnsubscribe(0, stranger.hwnd(), "of a window never subscribed");
            if (!refused("unsubscribe_never_subscribed",
                         "IRQMsgUnsubscribe of a window never subscribed", result != 0,
                         GetLastError()))
                findings.warn("IRQMsgUnsubscribe of a window never subscribed succeeds");
        }
        Subscription &once = lab.subscribeTo(0);
        if (!once.subscribed) {
            findings.warn("card 0 refuses a subscription of 1 PPI (error " +
                          std::to_string(once.refusal) + "), so unsubscribing twice is not tried");
        } else if (uint32_t error = 0; !lab.unsubscribeFrom(once, &error)) {
            findings.warn("card 0 refuses to end a subscription (error " + std::to_string(error) +
                          "), so unsubscribing twice is not tried");
        } else {
            SetLastError(kErrorSentinel);
            const int32_t again =
                lab.callUnsubscribe(0, once.window->hwnd(), "of an ended subscription");
            if (!refused("unsubscribe_twice", "IRQMsgUnsubscribe of an ended subscription",
                         again != 0, GetLastError()))
                findings.warn("a second IRQMsgUnsubscribe of one subscription succeeds");
        }
        // A handle that named a window once and names none now.
        HWND destroyed = nullptr;
        {
            struct Gone : platform::MessageReceiver {
                intptr_t receiveMessage(uint32_t, uintptr_t, intptr_t) override { return 0; }
            } gone;
            destroyed = gone.hwnd();
        }
        GuardedBuffer *orphan = GuardedBuffer::keptForCapture(1);
        SetLastError(kErrorSentinel);
        const int32_t accepted = lab.callSubscribe(0, destroyed, 0xFFFFFFF0u, 1, orphan->data(),
                                                   " of a handle that names no window");
        const uint32_t error = GetLastError();
        if (accepted) {
            findings.warn("a subscription of a handle that names no window is accepted");
            lab.callUnsubscribe(0, destroyed, "of a handle that names no window");
        } else {
            refused("subscribe_no_window", "IRQMsgSubscribeData of a handle that names no window",
                    false, error);
        }
        // More PPIs than a card is likely to have: a library may take them or refuse.
        subscribeOutside("subscribe_100000_ppis", 0, 100000,
                         "IRQMsgSubscribeData(card 0, 100000 PPIs)", "");
    }
    lab.endAll();
    const std::vector<std::vector<uint8_t>> before = [&] {
        std::vector<std::vector<uint8_t>> bytes;
        for (const Subscription *s : refusedSubscriptions)
            bytes.push_back(s->buffer->snapshot());
        return bytes;
    }();
    step("watching refused subscriptions");
    RunFor(clampDuration(lab.wait / 4, milliseconds(200), milliseconds(1000)));
    for (size_t i = 0; i < refusedSubscriptions.size(); ++i) {
        const Subscription &s = *refusedSubscriptions[i];
        const std::string which = "a refused subscription to card " + std::to_string(s.card);
        if (!s.arrivals.empty() || !s.otherMessages.empty())
            findings.fail(which + " was posted to afterwards");
        if (s.buffer->snapshot() != before[i] || s.buffer->firstStrayWrite())
            findings.fail(which + " had its buffer written afterwards");
    }
    findings.figures.insert("refusals", codes);
    findings.finish(std::to_string(codes.size()) +
                    " refused calls, each with a last error of its own; nothing reached a "
                    "refused subscription");
}

const CheckRegistration
    registered({.order = 20,
                .name = "refusals",
                .what = "refused calls set a last error; nothing reaches a refused subscription",
                .run = checkRefusals,
                .needsCards = false});

} // namespace

} // namespace quorvel::probe::lab
