#include "lab.h"

namespace quorvel::probe::lab {

namespace {

// Beside the plain subscription of 1 PPI, the first cards get one subscription of each drawn
// count; a card may refuse any count but 1. Returns those it accepted; the refused counts, with
// their errors, go into `refusedCounts`.
std::vector<Subscription *> subscribeDrawnCounts(Lab &lab, const std::vector<Subscription *> &plain,
                                                 QJsonObject &refusedCounts) {
    std::vector<Subscription *> varied;
    for (const Subscription *base : plain) {
        if (base->card >= kMostCardsExplored)
            continue;
        QStringList refusals;
        for (const uint32_t ppis : DrawPpiCounts(lab.dice)) {
            if (ppis == 1)
                continue;
            Subscription &s = lab.subscribeTo(base->card, ppis);
            if (s.subscribed)
                varied.push_back(&s);
            else
                refusals << QStringLiteral("%1:%2").arg(ppis).arg(s.refusal);
        }
        if (!refusals.isEmpty())
            refusedCounts.insert(cardKey(base->card), refusals.join(' '));
    }
    return varied;
}

// A failure when every card refused the plain subscription: the window could show nothing.
void judgeRefusedEverywhere(const QJsonObject &refused, Findings &findings) {
    const QJsonValue error = refused.begin().value();
    findings.fail("every card refused a subscription of 1 PPI (" + cardName(0) + ": " +
                  (error.isString() ? std::string("no last error set")
                                    : "error " + std::to_string(error.toInteger())) +
                  "), so the window can show no card's notifications");
}

// A receiver that vanishes under the library, as a window destroyed while its posts come: right
// after an IsWindow on it said it was there, or at a drawn post. The library must survive it: no
// crash and no hang, its other subscriptions go on being notified, and the one whose receiver
// vanished can still be ended (granted, or refused with a last error: the library may have given
// up a window that is gone); it leaves `notified`. Returns the number of the post it came at (1
// behind IsWindow), 0 when it never came.
qint64 meetVanishingWindow(Lab &lab, Findings &findings, std::vector<Subscription *> &notified,
                           bool behindIsWindow) {
    const std::string how = behindIsWindow ? "the receiver vanished right after IsWindow said it "
                                             "was there"
                                           : "a post was refused with 1400, its receiver gone";
    PostFaults faults;
    if (behindIsWindow)
        faults.goneBehindIsWindow = true;
    else
        faults.goneAt = lab.dice.between(1, 6);
    step("waiting for notifications after " + how);
    TurnOnPostFaults(faults, lab.dice.below(~uint64_t{0}));
    // A library that asks IsWindow on its own threads asks before its posts: two posts without
    // it show that it does not.
    lab.waitFor([&] { return VanishedWindow() || (behindIsWindow && PostsSeen() >= 2); }, lab.wait);
    const HWND vanished = VanishedWindow();
    if (!vanished) {
        TurnOffPostFaults();
        return 0;
    }
    Exercise(Rule::WindowGone);
    const auto gone = std::find_if(notified.begin(), notified.end(), [&](const Subscription *s) {
        return s->window->hwnd() == vanished;
    });
    // Whatever was posted before the fault is delivered before this marker.
    const uint64_t marker = lab.postMarker();
    lab.waitFor([&] { return lab.delivered(marker); }, lab.wait);
    // Those notified regularly so far are to be notified again within the wait.
    std::vector<std::pair<Subscription *, size_t>> others;
    for (Subscription *s : notified)
        if (s->window->hwnd() != vanished && s->arrivals.size() >= 3)
            others.emplace_back(s, s->arrivals.size());
    const auto othersNotifiedAgain = [&] {
        return std::all_of(others.begin(), others.end(),
                           [](const auto &o) { return o.first->arrivals.size() > o.second; });
    };
    lab.waitFor(othersNotifiedAgain, lab.wait);
    TurnOffPostFaults();
    const std::string whose = gone == notified.end() ? "a window" : (*gone)->what();
    for (const auto &[s, before] : others) {
        if (s->arrivals.size() == before)
            findings.fail(s->what() + ": no notification came within " + waitText(lab) + " after " +
                          how + " (" + whose +
                          "): the library stopped serving the windows still there");
    }
    const qint64 cameAt = behindIsWindow ? 1 : static_cast<qint64>(faults.goneAt);
    if (gone == notified.end())
        return cameAt;
    Subscription &ended = **gone;
    notified.erase(gone);
    uint32_t error = 0;
    if (!lab.unsubscribeFrom(ended, &error) && error == kErrorSentinel)
        findings.fail(whose + ": IRQMsgUnsubscribe, after " + how +
                      ", returned 0 without setting the last error");
    return cameAt;
}

void checkNotifications(Lab &lab) {
    Findings findings;
    QJsonObject refused;
    const std::vector<Subscription *> plain = subscribeEveryCard(lab, refused);
    QJsonObject refusedCounts;
    const std::vector<Subscription *> varied = subscribeDrawnCounts(lab, plain, refusedCounts);
    std::vector<Subscription *> subscriptions = plain;
    subscriptions.insert(subscriptions.end(), varied.begin(), varied.end());
    // A window that no subscription names: nothing may reach it.
    ProbeWindow &bystander = ProbeWindow::make();
    std::vector<uint32_t> strayMessages;
    bystander.onMessage = [&](uint32_t message, uintptr_t, intptr_t) {
        strayMessages.push_back(message);
    };
    static_cast<void>(bystander.hwnd());
    // One of the first posts is refused as a full queue refuses it: the library must survive it
    // and go on.
    TurnOnPostFaults({.refuseAt = lab.dice.between(1, 6)}, lab.dice.below(~uint64_t{0}));
    step("waiting for notifications");
    if (!subscriptions.empty())
        lab.waitFor([&] { return hasNotifications(subscriptions, 3); }, lab.wait);
    else
        RunFor(clampDuration(lab.wait / 4, milliseconds(200), milliseconds(1000)));
    TurnOffPostFaults();
    findings.figures.insert("post_refused_with_1816", PostWasRefused());
    std::string survived;
    if (std::vector<Subscription *> notified = interrupting(subscriptions); !notified.empty()) {
        const qint64 behindIsWindow = meetVanishingWindow(lab, findings, notified, true);
        const qint64 atPost = meetVanishingWindow(lab, findings, notified, false);
        findings.figures.insert(
            "receiver_vanished",
            QJsonObject{{"after_is_window", behindIsWindow}, {"at_post", atPost}});
        if (behindIsWindow || atPost)
            survived = std::string("; the others went on when a receiver vanished ") +
                       (behindIsWindow && atPost ? "after IsWindow and at a post"
                        : behindIsWindow         ? "after IsWindow"
                                                 : "at a post");
    }
    if (!refused.isEmpty())
        findings.figures.insert("refused", refused);
    if (!refusedCounts.isEmpty())
        findings.figures.insert("refused_counts", refusedCounts);
    lab.judgeSubscriptions(findings);
    if (plain.empty() && !refused.isEmpty())
        judgeRefusedEverywhere(refused, findings);
    const std::vector<Subscription *> active = interrupting(plain);
    const bool anythingPosted =
        !active.empty() || !strayMessages.empty() ||
        std::any_of(subscriptions.begin(), subscriptions.end(),
                    [](const Subscription *s) { return !s->otherMessages.empty(); });
    for (const Subscription *s : subscriptions) {
        // Captures that are never announced leave the line as it was: the window shows nothing.
        if (s->arrivals.empty() && s->otherMessages.empty() && !s->buffer->allZero())
            findings.fail(s->what() + ": the buffer changed, but no notification came within " +
                          waitText(lab));
    }
    if (!anythingPosted && !findings.failed()) {
        findings.skip(silentReason(lab, plain));
        return;
    }
    QJsonObject counts;
    for (const Subscription *s : plain) {
        const std::string name = cardName(s->card);
        counts.insert(cardKey(s->card), static_cast<qint64>(s->arrivals.size()));
        // The window ignores other messages: only a subscription that gets nothing else is dead.
        if (!s->otherMessages.empty() && s->arrivals.empty())
            findings.fail(name + ": message " + std::to_string(s->otherMessages.front()) +
                          " reached its window, not 1177 (" +
                          std::to_string(s->otherMessages.size()) +
                          " such posts): the window would never change the line");
        else if (!s->otherMessages.empty())
            findings.warn(name + ": message " + std::to_string(s->otherMessages.front()) +
                          " reached its window besides 1177 (" +
                          std::to_string(s->otherMessages.size()) +
                          " such posts); the window ignores it");
        // The window reads neither parameter, so another context misleads only other readers.
        if (!s->otherContexts.empty())
            findings.warn(
                name + ": notification 1177 carries wParam " +
                std::to_string(s->otherContexts.front()) + ", not the subscription's context " +
                std::to_string(s->window->identity()) + " (the window reads neither parameter)");
    }
    // An accepted count that is never notified while the card interrupts leaves its line dead.
    for (const Subscription *s : varied) {
        const auto base = std::find_if(plain.begin(), plain.end(),
                                       [&](const Subscription *p) { return p->card == s->card; });
        if (s->arrivals.empty() && s->otherMessages.empty() && base != plain.end() &&
            (*base)->arrivals.size() >= 3)
            findings.fail(s->what() +
                          ": accepted, but no notification came while the card's "
                          "subscription of 1 PPI got " +
                          std::to_string((*base)->arrivals.size()));
    }
    if (!strayMessages.empty())
        findings.fail("message " + std::to_string(strayMessages.front()) +
                      " reached a window that no subscription names");
    findings.figures.insert("notifications", counts);
    findings.figures.insert("subscriptions", static_cast<qint64>(subscriptions.size()));
    findings.finish(std::to_string(active.size()) + " of " + std::to_string(plain.size()) +
                    " cards interrupt; " + std::to_string(subscriptions.size()) +
                    " subscriptions of drawn PPI counts, each notified with 1177 at its own "
                    "window only, every write within its buffer at every notification" +
                    survived);
}

const CheckRegistration
    registered({.order = 30,
                .name = "notifications",
                .what = "1177 reaches the subscribed window only, writes stay in the buffer, for "
                        "drawn PPI counts",
                .run = checkNotifications});

} // namespace

} // namespace quorvel::probe::lab
