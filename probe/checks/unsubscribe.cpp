#include "lab.h"

#include <QJsonArray>

#include <map>
#include <thread>

namespace quorvel::probe::lab {

namespace {

// One step of the plan: a subscription made, the wait for every subscription's first
// notifications, or the end of one subscription after a drawn life at a drawn point of its
// card's interrupt period.
struct Step {
    enum class Kind { Subscribe, Settle, Stall, Unsubscribe } kind = Kind::Subscribe;
    int32_t card = 0;
    size_t subscription = 0;  // Unsubscribe: counted from 1 in the order made
    uint32_t periods = 0;     // Unsubscribe: the life it is given first, in periods
    double phase = 0;         // Unsubscribe: where in the period the call comes; Stall: the share
                              // of the shortest period that a post is held
    double chance = 0;        // Stall: the share of the posts held
    uint32_t busyPeriods = 0; // Unsubscribe: the user-interface thread busy first, in periods
    bool whileHeld = false;   // Unsubscribe: called while a post to its window is held
};

std::string stepText(const Step &step) {
    switch (step.kind) {
    case Step::Kind::Subscribe:
        return "subscribe to card " + std::to_string(step.card);
    case Step::Kind::Settle:
        return "wait for 3 notifications of each subscription";
    case Step::Kind::Stall: {
        char text[96];
        std::snprintf(text, sizeof text,
                      "hold %.2f of the posts in PostMessageA for %.2f of a period", step.chance,
                      step.phase);
        return text;
    }
    case Step::Kind::Unsubscribe:
        break;
    }
    char phase[16];
    std::snprintf(phase, sizeof phase, "%.2f", step.phase);
    return "unsubscribe s" + std::to_string(step.subscription) + " after " +
           std::to_string(step.periods) + " periods, at " + phase + " of a period" +
           (step.busyPeriods ? ", the user-interface thread busy for " +
                                   std::to_string(step.busyPeriods) + " periods first"
                             : std::string()) +
           (step.whileHeld ? ", while a post to it is held in PostMessageA" : "");
}

// The plan: on each of the first cards one to three subscriptions, the first card at least two,
// ended in a drawn order across the cards, each after a short or long life, at a drawn point of
// the period. Of the first card's, the oldest ends first, so that each run ends an older
// subscription while a newer one runs; the others' orders are left to the dice.
std::vector<Step> drawPlan(Lab &lab) {
    std::vector<Step> plan;
    std::vector<Step> ends;
    const int32_t explored = std::min(lab.listedCards, kMostCardsExplored);
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        const uint64_t count = card >= explored ? 1
                               : card == 0      ? lab.dice.between(2, 3)
                                                : lab.dice.between(1, 3);
        for (uint64_t i = 0; i < count; ++i) {
            plan.push_back({.kind = Step::Kind::Subscribe, .card = card});
            const bool explore = card < explored;
            ends.push_back({.kind = Step::Kind::Unsubscribe,
                            .card = card,
                            .subscription = plan.size(),
                            .periods = explore && lab.dice.chance(0.5)
                                           ? static_cast<uint32_t>(lab.dice.between(2, 5))
                                           : 0,
                            .phase = explore ? 0.05 + 0.9 * lab.dice.unit() : 0,
                            .busyPeriods = explore && lab.dice.chance(0.2)
                                               ? static_cast<uint32_t>(lab.dice.between(1, 2))
                                               : 0,
                            .whileHeld = explore && lab.dice.chance(0.6)});
        }
    }
    lab.dice.shuffle(ends);
    // The first card's oldest subscription, s1, ends before its others.
    const auto firstOfCard0 =
        std::find_if(ends.begin(), ends.end(), [](const Step &s) { return s.card == 0; });
    const auto oldest =
        std::find_if(ends.begin(), ends.end(), [](const Step &s) { return s.subscription == 1; });
    if (firstOfCard0 != ends.end() && oldest != ends.end())
        std::swap(firstOfCard0->subscription, oldest->subscription);
    plan.push_back({.kind = Step::Kind::Settle});
    // Posts held inside PostMessageA keep a capture under way while an unsubscribe comes.
    plan.push_back({.kind = Step::Kind::Stall,
                    .phase = 0.5 + 0.4 * lab.dice.unit(),
                    .chance = 0.75 + 0.25 * lab.dice.unit()});
    plan.insert(plan.end(), ends.begin(), ends.end());
    return plan;
}

// The card's interrupt period as this subscription saw it: the median gap.
Clock::duration periodOf(const Subscription &s, Clock::duration fallback) {
    if (s.arrivals.size() < 2)
        return fallback;
    std::vector<Clock::duration> gaps;
    for (size_t i = 1; i < s.arrivals.size(); ++i)
        gaps.push_back(s.arrivals[i] - s.arrivals[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

class UnsubscribeCheck {
public:
    explicit UnsubscribeCheck(Lab &lab) : lab_(lab) {}
    void run();

private:
    void settle();
    void stall(const Step &step);
    void unsubscribe(const Step &step);
    // After an end, every other running subscription of that card must go on being notified.
    void expectSiblingsGoOn(const Subscription &ended);

    Lab &lab_;
    Findings findings_;
    std::vector<Subscription *> made_; // by the plan's numbering, from 0
    std::vector<Subscription *> ended_;
    std::map<const Subscription *, size_t> number_;
};

void UnsubscribeCheck::settle() {
    std::vector<Subscription *> running;
    for (Subscription *s : made_)
        if (s->subscribed)
            running.push_back(s);
    step("waiting for 3 notifications of each subscription");
    lab_.waitFor([&] { return hasNotifications(running, 3); }, lab_.wait);
}

void UnsubscribeCheck::stall(const Step &plan) {
    Clock::duration shortest = lab_.wait;
    for (const Subscription *s : made_)
        if (s->arrivals.size() >= 2)
            shortest = std::min(shortest, periodOf(*s, lab_.wait));
    const auto held =
        std::min(std::chrono::duration_cast<milliseconds>(plan.phase * shortest), milliseconds(50));
    TurnOnPostFaults({.stallChance = plan.chance, .stall = held}, lab_.dice.below(~uint64_t{0}));
    findings_.figures.insert("post_held_ms", static_cast<qint64>(held.count()));
}

void UnsubscribeCheck::unsubscribe(const Step &plan) {
    Subscription &s = *made_[plan.subscription - 1];
    if (!s.subscribed || s.arrivals.empty())
        return;
    const Clock::duration period = periodOf(s, lab_.wait / 5);
    // A long life: this many more notifications, within a fifth of the card wait.
    const size_t until = s.arrivals.size() + plan.periods;
    lab_.waitFor([&] { return s.arrivals.size() >= until; },
                 std::min(lab_.wait / 5,
                          std::chrono::duration_cast<milliseconds>((plan.periods + 1) * period)));
    // Then the drawn point of the period after the last notification; a point already past waits
    // for the next one.
    const auto point = [&] {
        return s.arrivals.back() + std::chrono::duration_cast<Clock::duration>(plan.phase * period);
    };
    if (plan.phase > 0) {
        if (Clock::now() > point()) {
            const size_t next = s.arrivals.size() + 1;
            lab_.waitFor([&] { return s.arrivals.size() >= next; },
                         std::chrono::duration_cast<milliseconds>(2 * period));
        }
        lab_.waitFor([&] { return Clock::now() >= point(); },
                     std::chrono::duration_cast<milliseconds>(period));
    }
    // Busy: the notifications pile up undelivered, as behind a slow handler.
    if (plan.busyPeriods)
        std::this_thread::sleep_for(plan.busyPeriods * period);
    // The watchpoint: the library's thread stopped inside its post to this window, then the
    // call. A library that posts under the lock the call takes keeps the call waiting until the
    // hold times out; one that does not has a post under way once the call returned.
    if (plan.whileHeld) {
        HoldNextPostTo(s.window->hwnd(), std::chrono::duration_cast<milliseconds>(period));
        lab_.waitFor(PostIsHeld, std::chrono::duration_cast<milliseconds>(2 * period));
    }
    uint32_t error = 0;
    const bool ended = lab_.unsubscribeFrom(s, &error);
    ReleaseHeldPost();
    if (ended) {
        ended_.push_back(&s);
        expectSiblingsGoOn(s);
    } else {
        findings_.fail(s.what() + ": IRQMsgUnsubscribe of s" + std::to_string(plan.subscription) +
                       " is refused (error " + std::to_string(error) + ")");
    }
}

void UnsubscribeCheck::expectSiblingsGoOn(const Subscription &ended) {
    // What was posted before the call returned is delivered first: only later notifications
    // count.
    lab_.waitFor([&] { return lab_.delivered(ended.endMarker); }, lab_.wait);
    std::vector<std::pair<Subscription *, size_t>> siblings;
    for (Subscription *s : made_)
        if (s->subscribed && s->card == ended.card && !s->arrivals.empty())
            siblings.emplace_back(s, s->arrivals.size());
    if (siblings.empty())
        return;
    const auto within =
        std::max(lab_.wait, std::chrono::duration_cast<milliseconds>(10 * periodOf(ended, {})));
    step("waiting for the other subscriptions of " + cardName(ended.card) + " to go on");
    const auto goOn = [&] {
        return std::all_of(siblings.begin(), siblings.end(),
                           [](const auto &p) { return p.first->arrivals.size() > p.second; });
    };
    lab_.waitFor(goOn, within);
    for (const auto &[s, before] : siblings) {
        if (s->arrivals.size() > before)
            continue;
        findings_.fail(cardName(s->card) + ": after IRQMsgUnsubscribe of s" +
                       std::to_string(number_[&ended]) + " returned, s" +
                       std::to_string(number_[s]) + ", still subscribed, got no notification in " +
                       msText(within) + ": the wrong subscription was ended");
    }
}

void UnsubscribeCheck::run() {
    const std::vector<Step> plan = drawPlan(lab_);
    for (const Step &s : plan)
        report("plan", stepText(s));
    for (const Step &s : plan) {
        switch (s.kind) {
        case Step::Kind::Subscribe: {
            Subscription &made = lab_.subscribeTo(s.card);
            made_.push_back(&made);
            number_[&made] = made_.size();
            break;
        }
        case Step::Kind::Settle:
            settle();
            break;
        case Step::Kind::Stall:
            stall(s);
            break;
        case Step::Kind::Unsubscribe:
            unsubscribe(s);
            break;
        }
    }
    std::vector<Subscription *> notified;
    for (Subscription *s : made_)
        if (!s->arrivals.empty() || !s->lateArrivals.empty())
            notified.push_back(s);
    if (notified.empty() && !findings_.failed()) {
        lab_.judgeSubscriptions(findings_);
        if (findings_.failed())
            findings_.finish("");
        else
            findings_.skip(silentReason(lab_, made_));
        return;
    }
    const milliseconds quiet = std::max(lab_.finalWatch, lateWatch(lab_, notified));
    step("watching ended subscriptions for " + msText(quiet));
    RunFor(quiet);
    TurnOffPostFaults();
    findings_.figures.insert("posts_held", static_cast<qint64>(StalledPosts()));
    QJsonObject late;
    for (const Subscription *s : ended_) {
        const std::string name = cardName(s->card);
        if (!s->lateArrivals.empty()) {
            late.insert(QStringLiteral("s%1").arg(number_[s]),
                        static_cast<qint64>(s->lateArrivals.size()));
            findings_.fail(lateText(*s, quiet));
        }
        if (s->buffer->snapshot() != s->bytesAtEnd)
            findings_.warn(name + ": the buffer was written after IRQMsgUnsubscribe returned");
    }
    lab_.judgeSubscriptions(findings_);
    if (!late.isEmpty())
        findings_.figures.insert("late_notifications", late);
    findings_.figures.insert("subscriptions", static_cast<qint64>(made_.size()));
    findings_.figures.insert("watched_ms", static_cast<qint64>(quiet.count()));
    findings_.finish(std::to_string(ended_.size()) +
                     " subscriptions ended in a drawn order at drawn points of the period, the "
                     "others going on; nothing was posted or written in the " +
                     msText(quiet) + " watched after the last IRQMsgUnsubscribe returned");
}

void checkUnsubscribe(Lab &lab) {
    UnsubscribeCheck(lab).run();
}

const CheckRegistration
    registered({.order = 50,
                .name = "unsubscribe",
                .what = "several subscriptions per card ended in drawn orders and at drawn points "
                        "of the period: nothing posted or written after, the others go on",
                .run = checkUnsubscribe});

} // namespace

} // namespace quorvel::probe::lab
