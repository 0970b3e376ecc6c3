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

// Each buffer marked with drawn bytes must be written over by the captures of its next
// notifications: one whose captures go into another buffer keeps the mark while notified.
void expectCapturesOverwriteMarks(Lab &lab, const std::vector<Subscription *> &active,
                                  Findings &findings) {
    std::vector<std::vector<uint8_t>> marks;
    for (Subscription *s : active) {
        std::vector<uint8_t> mark(s->buffer->size());
        for (uint8_t &byte : mark)
            byte = static_cast<uint8_t>(lab.dice.below(256));
        s->buffer->fill(mark);
        marks.push_back(std::move(mark));
    }
    const uint64_t marker = lab.postMarker();
    step("waiting for notifications after the probe marked the buffers");
    lab.waitFor([&] { return lab.delivered(marker); }, lab.wait);
    std::vector<size_t> before;
    for (const Subscription *s : active)
        before.push_back(s->arrivals.size());
    // The first notification after the marker may carry a capture written before the mark; the
    // second's capture came after it.
    const auto twoMore = [&](size_t i) { return active[i]->arrivals.size() >= before[i] + 2; };
    lab.waitFor(
        [&] {
            for (size_t i = 0; i < active.size(); ++i)
                if (!twoMore(i))
                    return false;
            return true;
        },
        lab.wait);
    for (size_t i = 0; i < active.size(); ++i) {
        if (twoMore(i) && active[i]->buffer->snapshot() == marks[i])
            findings.fail(active[i]->what() + ": " +
                          std::to_string(active[i]->arrivals.size() - before[i]) +
                          " notifications came after the probe marked its buffer, and no capture "
                          "wrote over the mark: the captures go into another buffer, and the "
                          "window's line freezes");
    }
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
    // The guards are read at each of a drawn number of notifications: a write past the buffer at
    // some interrupts only shows among many.
    const size_t watched = lab.dice.between(7, 16);
    step("waiting for " + std::to_string(watched) + " notifications of each subscription");
    if (!subscriptions.empty())
        lab.waitFor([&] { return hasNotifications(subscriptions, watched); }, lab.wait);
    else
        RunFor(clampDuration(lab.wait / 4, milliseconds(200), milliseconds(1000)));
    TurnOffPostFaults();
    findings.figures.insert("notifications_watched", static_cast<qint64>(watched));
    expectCapturesOverwriteMarks(lab, interrupting(plain), findings);
    findings.figures.insert("post_refused_with_1816", PostWasRefused());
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
                    "window only, every write within its buffer at every notification, every "
                    "buffer written over after the probe marked it");
}

const CheckRegistration
    registered({.order = 30,
                .name = "notifications",
                .what = "1177 reaches the subscribed window only, writes stay in the buffer, for "
                        "drawn PPI counts",
                .run = checkNotifications});

} // namespace

} // namespace quorvel::probe::lab
