#include "lab.h"

namespace quorvel::probe::lab {

namespace {

// Calls the library should refuse, each judged by its last error, and the refused subscriptions,
// which are watched until the end, the last watch for late posts included: nothing may reach
// their windows or buffers, however long after the refusal.
class RefusalCheck {
public:
    explicit RefusalCheck(Lab &lab) : lab_(lab) {}
    void run();

private:
    bool refused(const char *key, const std::string &call, bool result, uint32_t error);
    void subscribeOutside(const char *key, int32_t card, uint32_t ppis, const std::string &call,
                          const std::string &acceptedWarning);
    void unsubscribeNeverSubscribed();
    void unsubscribeTwice();
    void subscribeNoWindow();
    void watchRefusedSubscriptions();

    // A refused subscription's buffer, which stays the probe's, guards and all, to the end.
    struct RefusedBuffer {
        std::string what;
        const Subscription *subscription; // null for a handle that names no window
        GuardedBuffer *buffer;
        Clock::time_point refusedAt;
        std::optional<Clock::time_point> writtenAt;
    };

    Lab &lab_;
    Findings findings_;
    QJsonObject codes_; // the last error of each refused call, by key
    std::vector<RefusedBuffer> refusedBuffers_;
};

void RefusalCheck::run() {
    subscribeOutside("subscribe_card_below", -1, 1, "IRQMsgSubscribeData(card -1)",
                     "a subscription to card -1 is accepted");
    const int32_t beyond = lab_.listedCards;
    subscribeOutside("subscribe_card_beyond", beyond, 1,
                     "IRQMsgSubscribeData(card " + std::to_string(beyond) + ")",
                     "a subscription to card " + std::to_string(beyond) +
                         ", outside the cards, is accepted");
    if (lab_.listedCards > 0) {
        unsubscribeNeverSubscribed();
        unsubscribeTwice();
        subscribeNoWindow();
        // More PPIs than a card is likely to have: a library may take them or refuse.
        subscribeOutside("subscribe_100000_ppis", 0, 100000,
                         "IRQMsgSubscribeData(card 0, 100000 PPIs)", "");
    }
    lab_.endAll();
    watchRefusedSubscriptions();
    findings_.figures.insert("refusals", codes_);
    findings_.finish(std::to_string(codes_.size()) +
                     " refused calls, each with a last error of its own; nothing reached a "
                     "refused subscription in the " +
                     msText(lab_.finalWatch) + " watched after the last call");
}

// A refusal must set a nonzero last error: the window shows it as the reason. True when the call
// was refused.
bool RefusalCheck::refused(const char *key, const std::string &call, bool result, uint32_t error) {
    if (result)
        return false;
    Exercise(Rule::RefusalError);
    if (error == kErrorSentinel)
        findings_.fail(call + " is refused without setting the last error");
    else if (error == ERROR_SUCCESS)
        findings_.fail(call + " is refused with last error 0");
    codes_.insert(QLatin1String(key), ErrorFigure(error));
    return true;
}

// A subscription the library may refuse; one it accepts is ended, with `acceptedWarning` unless
// that is empty.
void RefusalCheck::subscribeOutside(const char *key, int32_t card, uint32_t ppis,
                                    const std::string &call, const std::string &acceptedWarning) {
    Subscription &s = lab_.subscribeTo(card, ppis);
    if (refused(key, call, s.subscribed, s.refusal)) {
        refusedBuffers_.push_back({"a refused subscription to card " + std::to_string(card) + " (" +
                                       std::to_string(ppis) + (ppis == 1 ? " PPI)" : " PPIs)"),
                                   &s, s.buffer, Clock::now(), std::nullopt});
    } else {
        if (!acceptedWarning.empty())
            findings_.warn(acceptedWarning);
        lab_.unsubscribeFrom(s);
    }
}

// A window that was never subscribed.
void RefusalCheck::unsubscribeNeverSubscribed() {
    ProbeWindow &stranger = ProbeWindow::make();
    SetLastError(kErrorSentinel);
    const int32_t result = lab_.callUnsubscribe(0, stranger.hwnd(), "of a window never subscribed");
    if (!refused("unsubscribe_never_subscribed", "IRQMsgUnsubscribe of a window never subscribed",
                 result != 0, GetLastError()))
        findings_.warn("IRQMsgUnsubscribe of a window never subscribed succeeds");
}

void RefusalCheck::unsubscribeTwice() {
    Subscription &once = lab_.subscribeTo(0);
    if (!once.subscribed) {
        findings_.warn("card 0 refuses a subscription of 1 PPI (error " +
                       std::to_string(once.refusal) + "), so unsubscribing twice is not tried");
    } else if (uint32_t error = 0; !lab_.unsubscribeFrom(once, &error)) {
        findings_.warn("card 0 refuses to end a subscription (error " + std::to_string(error) +
                       "), so unsubscribing twice is not tried");
    } else {
        SetLastError(kErrorSentinel);
        const int32_t again =
            lab_.callUnsubscribe(0, once.window->hwnd(), "of an ended subscription");
        if (!refused("unsubscribe_twice", "IRQMsgUnsubscribe of an ended subscription", again != 0,
                     GetLastError()))
            findings_.warn("a second IRQMsgUnsubscribe of one subscription succeeds");
    }
}

// A handle that named a window once and names none now.
void RefusalCheck::subscribeNoWindow() {
    HWND destroyed = nullptr;
    {
        struct Gone : platform::MessageReceiver {
            intptr_t receiveMessage(uint32_t, uintptr_t, intptr_t) override { return 0; }
        } gone;
        destroyed = gone.hwnd();
    }
    GuardedBuffer *orphan = GuardedBuffer::keptForCapture(1);
    SetLastError(kErrorSentinel);
    const int32_t accepted = lab_.callSubscribe(0, destroyed, 0xFFFFFFF0u, 1, orphan->data(),
                                                " of a handle that names no window");
    const uint32_t error = GetLastError();
    if (accepted) {
        findings_.warn("a subscription of a handle that names no window is accepted");
        lab_.callUnsubscribe(0, destroyed, "of a handle that names no window");
    } else if (refused("subscribe_no_window",
                       "IRQMsgSubscribeData of a handle that names no window", false, error)) {
        refusedBuffers_.push_back({"a refused subscription of a handle that names no window",
                                   nullptr, orphan, Clock::now(), std::nullopt});
    }
}

// A refused buffer reads as zeros, as it came, to the end: a library that keeps the address of
// a buffer it refused may write there seconds later, into memory the window has freed.
void RefusalCheck::watchRefusedSubscriptions() {
    // Looked at ten times a second: a large buffer is read byte by byte.
    Clock::time_point lastLook{};
    const auto look = [&] {
        const Clock::time_point now = Clock::now();
        if (now - lastLook < milliseconds(100))
            return false;
        lastLook = now;
        bool allWritten = true;
        for (RefusedBuffer &r : refusedBuffers_) {
            if (!r.writtenAt && (!r.buffer->allZero() || r.buffer->firstStrayWrite()))
                r.writtenAt = now;
            allWritten = allWritten && r.writtenAt;
        }
        return allWritten;
    };
    step("watching refused subscriptions");
    lab_.waitFor(look, lab_.finalWatch);
    lastLook = {};
    look();
    for (const RefusedBuffer &r : refusedBuffers_) {
        Exercise(Rule::AfterRefusal);
        if (r.subscription &&
            (!r.subscription->arrivals.empty() || !r.subscription->otherMessages.empty()))
            findings_.fail(r.what + " was posted to afterwards");
        if (r.writtenAt)
            findings_.fail(r.what + " had its buffer written " +
                           std::to_string(static_cast<int>(inMs(*r.writtenAt - r.refusedAt))) +
                           " ms after it was refused (watched " + msText(lab_.finalWatch) + ")");
    }
}

void checkRefusals(Lab &lab) {
    RefusalCheck(lab).run();
}

const CheckRegistration
    registered({.order = 20,
                .name = "refusals",
                .what = "refused calls set a last error; nothing reaches a refused subscription",
                .run = checkRefusals,
                .needsCards = false});

} // namespace

} // namespace quorvel::probe::lab
