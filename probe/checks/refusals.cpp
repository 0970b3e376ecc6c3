#include "lab.h"

namespace quorvel::probe::lab {

namespace {

// Calls the library should refuse, each judged by its last error, and the refused subscriptions,
// which are watched until the end: nothing may reach their windows or buffers.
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

    Lab &lab_;
    Findings findings_;
    QJsonObject codes_; // the last error of each refused call, by key
    std::vector<Subscription *> refusedSubscriptions_;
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
                     "refused subscription");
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
        refusedSubscriptions_.push_back(&s);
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
    } else {
        refused("subscribe_no_window", "IRQMsgSubscribeData of a handle that names no window",
                false, error);
    }
}

void RefusalCheck::watchRefusedSubscriptions() {
    std::vector<std::vector<uint8_t>> before;
    for (const Subscription *s : refusedSubscriptions_)
        before.push_back(s->buffer->snapshot());
    step("watching refused subscriptions");
    RunFor(clampDuration(lab_.wait / 4, milliseconds(200), milliseconds(1000)));
    for (size_t i = 0; i < refusedSubscriptions_.size(); ++i) {
        const Subscription &s = *refusedSubscriptions_[i];
        const std::string which = "a refused subscription to card " + std::to_string(s.card);
        if (!s.arrivals.empty() || !s.otherMessages.empty())
            findings_.fail(which + " was posted to afterwards");
        if (s.buffer->snapshot() != before[i] || s.buffer->firstStrayWrite())
            findings_.fail(which + " had its buffer written afterwards");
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
