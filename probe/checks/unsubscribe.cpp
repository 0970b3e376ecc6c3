#include "plan.h"

#include <QJsonArray>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace quorvel::probe::lab {

namespace {

// A long life: at least this many periods, as a subscription left open for a while in the
// window; waited for up to the card wait, and at least this long.
constexpr uint32_t kLongLifePeriods = 40;
constexpr milliseconds kLongLifeWait{4000};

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
    // One of the explored subscriptions lives long before its end.
    std::vector<Step *> exploredEnds;
    for (Step &end : ends)
        if (end.card < explored)
            exploredEnds.push_back(&end);
    if (!exploredEnds.empty())
        exploredEnds[lab.dice.below(exploredEnds.size())]->periods =
            static_cast<uint32_t>(lab.dice.between(kLongLifePeriods, 2 * kLongLifePeriods));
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

// One run of a plan, judged: what the first run of a check does, and each candidate of its
// shrinking.
class PlanRun {
public:
    PlanRun(Lab &lab, milliseconds watch) : lab_(lab), watch_(watch) {}
    // Runs the plan; true when it failed. `silent` tells a run in which nothing was notified.
    bool execute(const std::vector<Step> &plan);
    Findings findings;
    bool silent = false;
    // When the latest late notification came after its unsubscribe returned.
    Clock::duration latestLate{};
    // The subscriptions, by number, that the failures name: posted to late, or ended in place of
    // another together with that other.
    std::set<size_t> failing;
    std::string passReason() const;

private:
    void settle();
    void stall(const Step &step);
    void unsubscribe(const Step &step);
    // After an end, every other running subscription of that card must go on being notified.
    void expectSiblingsGoOn(const Subscription &ended);

    Lab &lab_;
    const milliseconds watch_;
    bool longLife_ = false;            // a step of the plan gives a long life
    std::vector<Subscription *> made_; // by the plan's numbering, from 0
    std::vector<Subscription *> ended_;
    std::map<const Subscription *, size_t> number_;
    milliseconds watched_{0};
    // The parent is told of the first run's needs; shrinking asks for its own budget.
    static inline bool allowanceGiven_ = false;
};

void PlanRun::settle() {
    std::vector<Subscription *> running;
    for (Subscription *s : made_)
        if (s->subscribed)
            running.push_back(s);
    step("waiting for 3 notifications of each subscription");
    lab_.waitFor([&] { return hasNotifications(running, 3); }, lab_.wait);
    // Each end waits at most its life, two periods for its point and the others' next
    // notification: the parent is told how long that can take on these cards.
    Clock::duration needed = watch_;
    for (const Subscription *s : running) {
        const Clock::duration period = periodOf(*s, lab_.wait / 5);
        needed += lab_.wait / 5 + 3 * period + std::max<Clock::duration>(lab_.wait, 3 * period);
    }
    if (longLife_)
        needed += std::max(lab_.wait, kLongLifeWait);
    if (!allowanceGiven_) {
        report("allowance",
               std::to_string(std::chrono::duration_cast<milliseconds>(needed).count()));
        allowanceGiven_ = true;
    }
}

void PlanRun::stall(const Step &plan) {
    Clock::duration shortest = lab_.wait;
    for (const Subscription *s : made_)
        if (s->arrivals.size() >= 2)
            shortest = std::min(shortest, periodOf(*s, lab_.wait));
    // Held posts slow a library that posts from one thread: they take at most a third of its
    // time, whatever the rate of all its posts.
    double postsPerSecond = 0;
    for (const Subscription *s : made_)
        if (s->subscribed && s->arrivals.size() >= 2)
            postsPerSecond += 1.0 / std::chrono::duration<double>(periodOf(*s, lab_.wait)).count();
    const double mostHeldSeconds =
        postsPerSecond > 0 ? 0.33 / (postsPerSecond * plan.chance) : 0.05;
    const auto held =
        std::min({std::chrono::duration_cast<milliseconds>(plan.phase * shortest), milliseconds(50),
                  milliseconds(static_cast<long>(mostHeldSeconds * 1000))});
    TurnOnPostFaults({.stallChance = plan.chance, .stall = held}, lab_.dice.below(~uint64_t{0}));
    findings.figures.insert("post_held_ms", static_cast<qint64>(held.count()));
}

void PlanRun::unsubscribe(const Step &plan) {
    // A plan file's step may name a subscription that the plan never makes.
    if (plan.subscription > made_.size()) {
        findings.warn("the plan ends s" + std::to_string(plan.subscription) +
                      ", which it never made; left out");
        return;
    }
    Subscription &s = *made_[plan.subscription - 1];
    if (!s.subscribed || s.arrivals.empty())
        return;
    const Clock::duration period = periodOf(s, lab_.wait / 5);
    // A life: this many more notifications, within a fifth of the card wait for a short one.
    const size_t until = s.arrivals.size() + plan.periods;
    const milliseconds most =
        plan.periods >= kLongLifePeriods ? std::max(lab_.wait, kLongLifeWait) : lab_.wait / 5;
    lab_.waitFor(
        [&] { return s.arrivals.size() >= until; },
        std::min(most, std::chrono::duration_cast<milliseconds>((plan.periods + 1) * period)));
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
        findings.fail(s.what() + ": IRQMsgUnsubscribe of s" + std::to_string(plan.subscription) +
                      " is refused (error " + std::to_string(error) + ")");
    }
}

void PlanRun::expectSiblingsGoOn(const Subscription &ended) {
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
        std::max(lab_.wait, std::chrono::duration_cast<milliseconds>(3 * periodOf(ended, {})));
    step("waiting for the other subscriptions of " + cardName(ended.card) + " to go on");
    const auto goOn = [&] {
        return std::all_of(siblings.begin(), siblings.end(),
                           [](const auto &p) { return p.first->arrivals.size() > p.second; });
    };
    lab_.waitFor(goOn, within);
    Exercise(Rule::RightSubscription, static_cast<qint64>(siblings.size()));
    for (const auto &[s, before] : siblings) {
        if (s->arrivals.size() > before)
            continue;
        failing.insert(number_[&ended]);
        failing.insert(number_[s]);
        findings.fail(cardName(s->card) + ": after IRQMsgUnsubscribe of s" +
                      std::to_string(number_[&ended]) + " returned, s" +
                      std::to_string(number_[s]) + ", still subscribed, got no notification in " +
                      msText(within) + ": the wrong subscription was ended");
    }
}

bool PlanRun::execute(const std::vector<Step> &plan) {
    longLife_ = std::any_of(plan.begin(), plan.end(),
                            [](const Step &s) { return s.periods >= kLongLifePeriods; });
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
    if (notified.empty() && !findings.failed()) {
        TurnOffPostFaults();
        lab_.judgeSubscriptions(findings, made_);
        silent = !findings.failed();
        return findings.failed();
    }
    const milliseconds quiet = std::max(watch_, lateWatch(lab_, notified));
    step("watching ended subscriptions for " + msText(quiet));
    RunFor(quiet);
    TurnOffPostFaults();
    findings.figures.insert("posts_held", static_cast<qint64>(StalledPosts()));
    QJsonObject late;
    for (const Subscription *s : ended_) {
        const std::string name = cardName(s->card);
        if (!s->lateArrivals.empty()) {
            late.insert(QStringLiteral("s%1").arg(number_[s]),
                        static_cast<qint64>(s->lateArrivals.size()));
            findings.fail(lateText(*s, quiet));
            latestLate = std::max(latestLate, s->lateArrivals.back() - s->endedAt);
            failing.insert(number_[s]);
        }
        if (s->buffer->snapshot() != s->bytesAtEnd)
            findings.warn(name + ": the buffer was written after IRQMsgUnsubscribe returned");
    }
    lab_.judgeSubscriptions(findings, made_);
    if (!late.isEmpty())
        findings.figures.insert("late_notifications", late);
    findings.figures.insert("subscriptions", static_cast<qint64>(made_.size()));
    findings.figures.insert("watched_ms", static_cast<qint64>(quiet.count()));
    watched_ = quiet;
    return findings.failed();
}

std::string PlanRun::passReason() const {
    return std::to_string(ended_.size()) +
           " subscriptions ended in a drawn order at drawn points of the period, the others "
           "going on; nothing was posted or written in the " +
           msText(watched_) + " watched after the last IRQMsgUnsubscribe returned";
}

// A step read back from the text that stepText made; none for a line it did not make.
std::optional<Step> parseStep(const std::string &text) {
    Step step;
    int card = 0;
    unsigned periods = 0, busy = 0;
    size_t subscription = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "subscribe to card %d%n", &card, &used) == 1 &&
        size_t(used) == text.size()) {
        step.card = card;
        return step;
    }
    if (text == stepText({.kind = Step::Kind::Settle})) {
        step.kind = Step::Kind::Settle;
        return step;
    }
    if (std::sscanf(text.c_str(), "hold %lf of the posts in PostMessageA for %lf of a period",
                    &step.chance, &step.phase) == 2) {
        step.kind = Step::Kind::Stall;
        return step;
    }
    if (std::sscanf(text.c_str(), "unsubscribe s%zu after %u periods, at %lf of a period%n",
                    &subscription, &periods, &step.phase, &used) == 3) {
        step.kind = Step::Kind::Unsubscribe;
        step.subscription = subscription;
        step.periods = periods;
        const std::string rest = text.substr(size_t(used));
        if (std::sscanf(rest.c_str(), ", the user-interface thread busy for %u periods first",
                        &busy) == 1)
            step.busyPeriods = busy;
        step.whileHeld = rest.find("while a post to it is held") != std::string::npos;
        if (subscription > 0)
            return step;
    }
    return std::nullopt;
}

// The plan without subscription `number` and its end; the later ones renumbered.
std::vector<Step> withoutSubscription(const std::vector<Step> &plan, size_t number) {
    std::vector<Step> fewer;
    size_t made = 0;
    for (Step step : plan) {
        if (step.kind == Step::Kind::Subscribe && ++made == number)
            continue;
        if (step.kind == Step::Kind::Unsubscribe) {
            if (step.subscription == number)
                continue;
            if (step.subscription > number)
                --step.subscription;
        }
        fewer.push_back(step);
    }
    return fewer;
}

size_t subscriptionsOf(const std::vector<Step> &plan) {
    return size_t(std::count_if(plan.begin(), plan.end(),
                                [](const Step &s) { return s.kind == Step::Kind::Subscribe; }));
}

// Smaller plans: fewer subscriptions, the newest left out first, then each step made plainer (no
// life, no busy thread, no held posts).
std::vector<std::vector<Step>> smallerPlans(const std::vector<Step> &plan) {
    std::vector<std::vector<Step>> smaller;
    const size_t subscriptions = subscriptionsOf(plan);
    for (size_t number = subscriptions; number >= 1 && subscriptions > 1; --number)
        smaller.push_back(withoutSubscription(plan, number));
    for (size_t i = 0; i < plan.size(); ++i) {
        std::vector<Step> plainer = plan;
        Step &step = plainer[i];
        if (step.kind == Step::Kind::Stall) {
            plainer.erase(plainer.begin() + std::ptrdiff_t(i));
        } else if (step.kind == Step::Kind::Unsubscribe &&
                   (step.periods || step.busyPeriods || step.whileHeld)) {
            step.periods = 0;
            step.busyPeriods = 0;
            step.whileHeld = false;
        } else {
            continue;
        }
        smaller.push_back(std::move(plainer));
    }
    return smaller;
}

const PlanKind<Step> kPlan{
    .check = "unsubscribe", .text = stepText, .parse = parseStep, .candidates = smallerPlans};

// The leaps tried first: only the subscriptions that the failures name, then the same with each
// of their ends called while a post to it is held, which turns a race that showed once into one
// that shows at will.
std::vector<std::vector<Step>> leapsTo(const std::vector<Step> &plan,
                                       const std::set<size_t> &failing) {
    if (failing.empty())
        return {};
    std::vector<Step> named = plan;
    for (size_t number = subscriptionsOf(plan); number >= 1; --number)
        if (!failing.count(number))
            named = withoutSubscription(named, number);
    std::vector<Step> held = named;
    for (Step &step : held)
        if (step.kind == Step::Kind::Unsubscribe)
            step.whileHeld = true;
    return {named, held};
}

void checkUnsubscribe(Lab &lab) {
    PlanRun first(lab, lab.finalWatch);
    const std::vector<Step> plan = PlanOf<Step>(
        lab, kPlan, [&] { return drawPlan(lab); }, first.findings);
    ReportPlan(kPlan.lines(plan));
    const bool failed = first.execute(plan);
    if (first.silent) {
        first.findings.skip(silentReason(lab, lab.all()));
        return;
    }
    if (failed) {
        const milliseconds watch =
            std::min(lab.finalWatch,
                     std::max(lab.lateWindow, std::chrono::duration_cast<milliseconds>(
                                                  2 * first.latestLate + milliseconds(100))));
        ShrinkFailingPlan<Step>(
            lab, plan, kPlan,
            [&](const std::vector<Step> &candidate) {
                return PlanRun(lab, watch).execute(candidate);
            },
            leapsTo(plan, first.failing), first.findings);
    }
    first.findings.finish(first.passReason());
}

const CheckRegistration
    registered({.order = 50,
                .name = "unsubscribe",
                .what = "several subscriptions per card ended in drawn orders and at drawn points "
                        "of the period: nothing posted or written after, the others go on",
                .run = checkUnsubscribe});

} // namespace

} // namespace quorvel::probe::lab
