#include "lab.h"

#include <unistd.h>

#include <cstdio>

namespace quorvel::probe::lab {

namespace {

// Reports to the parent on a descriptor of its own, each line behind the key that the parent
// gave this process alone, so that a library writing to descriptors it does not own can neither
// mix with the report nor forge it.
int reportFd = -1;
std::string reportKey;

std::vector<CheckEntry> &registry() {
    static std::vector<CheckEntry> checks;
    return checks;
}

} // namespace

void openReportChannel(int descriptor, std::string key) {
    reportFd = descriptor;
    reportKey = std::move(key);
}

void report(const std::string &kind, const std::string &text) {
    const std::string line = reportKey + ' ' + kind + ' ' + text + '\n';
    [[maybe_unused]] const ssize_t written = write(reportFd, line.data(), line.size());
}

// What the parent names if the check never finishes: the call or phase it was in.
void step(const std::string &what) {
    report("step", what);
}

bool hasNotifications(const std::vector<Subscription *> &subscriptions, size_t count) {
    return std::all_of(subscriptions.begin(), subscriptions.end(),
                       [&](const Subscription *s) { return s->arrivals.size() >= count; });
}

// The largest gap between the notifications of these subscriptions; `fallback` if none.
Clock::duration largestGap(const std::vector<Subscription *> &subscriptions,
                           Clock::duration fallback) {
    Clock::duration largest{};
    for (const Subscription *s : subscriptions) {
        for (size_t i = 1; i < s->arrivals.size(); ++i)
            largest = std::max(largest, s->arrivals[i] - s->arrivals[i - 1]);
    }
    return largest == Clock::duration{} ? fallback : largest;
}

// One subscription of 1 PPI per card; cards that refuse it are named in `findings`' figures.
std::vector<Subscription *> subscribeEveryCard(Lab &lab, QJsonObject &refused) {
    std::vector<Subscription *> subscribed;
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        Subscription &s = lab.subscribeTo(card);
        if (s.subscribed)
            subscribed.push_back(&s);
        else if (refused.size() < kMostCardsNamed)
            refused.insert(cardKey(card), static_cast<qint64>(s.refusal));
    }
    return subscribed;
}

// The subscriptions that got a notification within the wait; the others' cards are silent.
std::vector<Subscription *> interrupting(const std::vector<Subscription *> &subscriptions) {
    std::vector<Subscription *> found;
    for (Subscription *s : subscriptions) {
        if (!s->arrivals.empty())
            found.push_back(s);
    }
    return found;
}

// The card wait as the reasons say it: "1 s", "2.5 s".
std::string waitText(const Lab &lab) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", double(lab.wait.count()) / 1000);
    return seconds;
}

// Why a check that needs notifications has none, as the probe saw it: every subscription was
// refused, what the library posted was not a notification as the window takes it, a buffer
// changed with nothing posted, or nothing happened at all.
std::string silentReason(const Lab &lab, const std::vector<Subscription *> &subscriptions) {
    if (subscriptions.empty() && lab.listedCards > 0)
        return "every card refused a subscription of 1 PPI (the last errors are among the "
               "figures), so no notification could come";
    for (const Subscription *s : subscriptions) {
        if (!s->otherMessages.empty())
            return "no notification 1177 came within " + waitText(lab) + ", but message " +
                   std::to_string(s->otherMessages.front()) +
                   " reached a subscribed window (see the notifications check)";
    }
    for (const Subscription *s : subscriptions) {
        if (!s->buffer->allZero())
            return "no notification came within " + waitText(lab) + ", though " +
                   cardName(s->card) + "'s buffer changed: the library captured but posted nothing";
    }
    return "no card interrupted within " + waitText(lab) +
           ": nothing was posted and no buffer changed";
}

// One subscription of 1 PPI per card, then a wait of up to the card wait for `count`
// notifications of each. Returns the subscriptions of the cards that interrupted; when none
// did, the check is skipped and the result is empty.
std::vector<Subscription *> interruptingSubscriptions(Lab &lab, Findings &findings, size_t count) {
    QJsonObject refused;
    const std::vector<Subscription *> subscriptions = subscribeEveryCard(lab, refused);
    if (!refused.isEmpty())
        findings.figures.insert("refused", refused);
    step("waiting for " + std::to_string(count) + " notifications per card");
    lab.waitFor([&] { return hasNotifications(subscriptions, count); }, lab.wait);
    const std::vector<Subscription *> active = interrupting(subscriptions);
    if (active.empty())
        findings.skip(silentReason(lab, subscriptions));
    return active;
}

std::string msText(milliseconds duration) {
    return std::to_string(duration.count()) + " ms";
}

// How long ended subscriptions are watched: the late window, and longer when the slowest card's
// next few interrupts come later.
milliseconds lateWatch(const Lab &lab, const std::vector<Subscription *> &active) {
    const auto gaps = std::chrono::duration_cast<milliseconds>(3 * largestGap(active, lab.wait));
    return std::max(lab.lateWindow, std::min(gaps, lab.wait));
}

// The failure of a notification that came after its unsubscribe returned.
std::string lateText(const Subscription &s, milliseconds watched) {
    return cardName(s.card) + ": a notification was posted " +
           std::to_string(static_cast<int>(inMs(s.lateArrivals.front() - s.endedAt))) +
           " ms after IRQMsgUnsubscribe returned (watched " + msText(watched) + ")";
}

CheckRegistration::CheckRegistration(const CheckEntry &entry) {
    auto &checks = registry();
    checks.insert(std::upper_bound(
                      checks.begin(), checks.end(), entry,
                      [](const CheckEntry &a, const CheckEntry &b) { return a.order < b.order; }),
                  entry);
}

const std::vector<CheckEntry> &Checks() {
    return registry();
}

const CheckEntry *FindCheck(const QString &name) {
    const auto &checks = registry();
    const auto found = std::find_if(checks.begin(), checks.end(),
                                    [&](const CheckEntry &c) { return name == c.name; });
    return found == checks.end() ? nullptr : &*found;
}

} // namespace quorvel::probe::lab
