#include "plan.h"

#include <cstdio>
#include <map>

namespace quorvel::probe::lab {

namespace {

// One step of the plan: a subscription of some PPIs to a card, or the refusal of one post.
struct Step {
    enum class Kind { Subscribe, RefusePost } kind = Kind::Subscribe;
    int32_t card = 0;
    uint32_t ppis = 1;
    uint32_t post = 0; // RefusePost: the number of the post refused with 1816, counted from 1
};

std::string stepText(const Step &step) {
    if (step.kind == Step::Kind::RefusePost)
        return "refuse post " + std::to_string(step.post) + " with 1816, as a full queue does";
    return "subscribe to card " + std::to_string(step.card) + " for " + std::to_string(step.ppis) +
           (step.ppis == 1 ? " PPI" : " PPIs");
}

std::optional<Step> parseStep(const std::string &text) {
    int card = 0;
    unsigned number = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "refuse post %u with 1816, as a full queue does%n", &number,
                    &used) == 1 &&
        size_t(used) == text.size() && number > 0)
        return Step{.kind = Step::Kind::RefusePost, .post = number};
    if (std::sscanf(text.c_str(), "subscribe to card %d for %u PPI%n", &card, &number, &used) ==
            2 &&
        (text.substr(size_t(used)).empty() || text.substr(size_t(used)) == "s") &&
        number <= kMostPlannedPpis)
        return Step{.card = card, .ppis = number};
    return std::nullopt;
}

// Beside the plain subscription of 1 PPI per card, the first cards get one subscription of each
// drawn count (a card may refuse any count but 1); then one of the first posts is refused as a
// full queue refuses it: the library must survive it and go on.
std::vector<Step> drawPlan(Lab &lab) {
    std::vector<Step> plan;
    for (int32_t card = 0; card < lab.listedCards; ++card)
        plan.push_back({.card = card});
    for (int32_t card = 0; card < std::min(lab.listedCards, kMostCardsExplored); ++card) {
        for (const uint32_t ppis : DrawPpiCounts(lab.dice))
            if (ppis != 1)
                plan.push_back({.card = card, .ppis = ppis});
    }
    plan.push_back(
        {.kind = Step::Kind::RefusePost, .post = static_cast<uint32_t>(lab.dice.between(1, 6))});
    return plan;
}

// Smaller plans: fewer subscriptions, the last left out first; no refused post; then each
// subscription to card 0 and with fewer PPIs, the fewest first, and an earlier refused post.
std::vector<std::vector<Step>> smallerPlans(const std::vector<Step> &plan) {
    std::vector<std::vector<Step>> smaller;
    const auto subscriptions = std::count_if(
        plan.begin(), plan.end(), [](const Step &s) { return s.kind == Step::Kind::Subscribe; });
    for (size_t i = plan.size(); i-- > 0;) {
        if (plan[i].kind == Step::Kind::Subscribe && subscriptions < 2)
            continue;
        std::vector<Step> fewer = plan;
        fewer.erase(fewer.begin() + std::ptrdiff_t(i));
        smaller.push_back(std::move(fewer));
    }
    for (size_t i = 0; i < plan.size(); ++i) {
        std::vector<Step> onCard0 = plan;
        if (plan[i].kind == Step::Kind::Subscribe && plan[i].card > 0) {
            onCard0[i].card = 0;
            smaller.push_back(std::move(onCard0));
        }
        if (plan[i].kind == Step::Kind::RefusePost)
            AddSmallerValues(smaller, plan, i, &Step::post, 1);
        else
            AddSmallerValues(smaller, plan, i, &Step::ppis, 0);
    }
    return smaller;
}

const PlanKind<Step> kPlan{
    .check = "notifications", .text = stepText, .parse = parseStep, .candidates = smallerPlans};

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

// One run of a plan, judged: the check's first run, and each candidate of its shrinking.
class PlanRun : public PlanRunResult {
public:
    explicit PlanRun(Lab &lab) : lab_(lab) {}
    // Runs the plan; true when it failed.
    bool execute(const std::vector<Step> &plan);
    // The plan's steps, by index, of the subscriptions that the failures name.
    std::set<size_t> failing;

private:
    Lab &lab_;
};

bool PlanRun::execute(const std::vector<Step> &plan) {
    // A window that no subscription names: nothing may reach it.
    ProbeWindow &bystander = ProbeWindow::make();
    std::vector<uint32_t> strayMessages;
    bystander.onMessage = [&](uint32_t message, uintptr_t, intptr_t) {
        strayMessages.push_back(message);
    };
    static_cast<void>(bystander.hwnd());
    QJsonObject refused;
    std::map<int32_t, QStringList> refusedCounts;
    std::vector<Subscription *> plain, varied, subscriptions, made;
    std::map<const Subscription *, size_t> stepOf;
    std::set<int32_t> refusingCards;
    for (size_t i = 0; i < plan.size(); ++i) {
        const Step &step = plan[i];
        if (step.kind == Step::Kind::RefusePost) {
            TurnOnPostFaults({.refuseAt = step.post}, lab_.dice.below(~uint64_t{0}));
            continue;
        }
        // A card that refuses the plain subscription is asked for no other count.
        if (step.ppis != 1 && refusingCards.count(step.card))
            continue;
        Subscription &s = lab_.subscribeTo(step.card, step.ppis);
        made.push_back(&s);
        stepOf[&s] = i;
        if (s.subscribed) {
            (step.ppis == 1 ? plain : varied).push_back(&s);
        } else if (step.ppis == 1) {
            refusingCards.insert(step.card);
            if (refused.size() < kMostCardsNamed)
                refused.insert(cardKey(step.card), ErrorFigure(s.refusal));
        } else {
            refusedCounts[step.card] << QStringLiteral("%1:%2").arg(step.ppis).arg(s.refusal);
        }
    }
    subscriptions = plain;
    subscriptions.insert(subscriptions.end(), varied.begin(), varied.end());
    const auto fail = [&](const Subscription *s, const std::string &text) {
        failing.insert(stepOf[s]);
        findings.fail(text);
    };
    // The guards are read at each of a drawn number of notifications: a write past the buffer at
    // some interrupts only shows among many.
    const size_t watched = lab_.dice.between(7, 16);
    step("waiting for " + std::to_string(watched) + " notifications of each subscription");
    if (!subscriptions.empty())
        lab_.waitFor([&] { return hasNotifications(subscriptions, watched); }, lab_.wait);
    else
        RunFor(clampDuration(lab_.wait / 4, milliseconds(200), milliseconds(1000)));
    TurnOffPostFaults();
    findings.figures.insert("notifications_watched", static_cast<qint64>(watched));
    expectCapturesOverwriteMarks(lab_, interrupting(plain), findings);
    findings.figures.insert("post_refused_with_1816", PostWasRefused());
    std::string survived;
    if (std::vector<Subscription *> notified = interrupting(subscriptions); !notified.empty()) {
        const qint64 behindIsWindow = meetVanishingWindow(lab_, findings, notified, true);
        const qint64 atPost = meetVanishingWindow(lab_, findings, notified, false);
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
    if (!refusedCounts.empty()) {
        QJsonObject counts;
        for (const auto &[card, refusals] : refusedCounts)
            counts.insert(cardKey(card), refusals.join(' '));
        findings.figures.insert("refused_counts", counts);
    }
    lab_.judgeSubscriptions(findings, made);
    for (const Subscription *s : made)
        if (s->strayWrite)
            failing.insert(stepOf[s]);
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
            fail(s, s->what() + ": the buffer changed, but no notification came within " +
                        waitText(lab_));
    }
    if (!anythingPosted && !findings.failed()) {
        skipReason = silentReason(lab_, plain);
        return false;
    }
    QJsonObject counts;
    for (const Subscription *s : plain) {
        const std::string name = cardName(s->card);
        counts.insert(cardKey(s->card), static_cast<qint64>(s->arrivals.size()));
        // The window ignores other messages: only a subscription that gets nothing else is dead.
        if (!s->otherMessages.empty() && s->arrivals.empty())
            fail(s, name + ": message " + std::to_string(s->otherMessages.front()) +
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
            fail(s, s->what() +
                        ": accepted, but no notification came while the card's "
                        "subscription of 1 PPI got " +
                        std::to_string((*base)->arrivals.size()));
    }
    if (!strayMessages.empty())
        findings.fail("message " + std::to_string(strayMessages.front()) +
                      " reached a window that no subscription names");
    findings.figures.insert("notifications", counts);
    findings.figures.insert("subscriptions", static_cast<qint64>(subscriptions.size()));
    passReason = std::to_string(active.size()) + " of " + std::to_string(plain.size()) +
                 " cards interrupt; " + std::to_string(subscriptions.size()) +
                 " subscriptions of drawn PPI counts, each notified with 1177 at its own "
                 "window only, every write within its buffer at every notification, every "
                 "buffer written over after the probe marked it" +
                 survived;
    return findings.failed();
}

void checkNotifications(Lab &lab) {
    RunPlannedCheck<Step, PlanRun>(
        lab, kPlan, [&] { return drawPlan(lab); },
        // First the first subscription that the failures name alone, then all of them, the
        // refused post kept.
        [](const std::vector<Step> &plan, const PlanRun &first) {
            if (first.failing.empty())
                return std::vector<std::vector<Step>>{};
            std::vector<Step> alone, named;
            for (size_t i = 0; i < plan.size(); ++i) {
                const bool subscription = plan[i].kind == Step::Kind::Subscribe;
                if (!subscription || first.failing.count(i))
                    named.push_back(plan[i]);
                if (!subscription || i == *first.failing.begin())
                    alone.push_back(plan[i]);
            }
            return std::vector<std::vector<Step>>{alone, named};
        });
}

const CheckRegistration
    registered({.order = 30,
                .name = "notifications",
                .what = "1177 reaches the subscribed window only, writes stay in the buffer, for "
                        "drawn PPI counts",
                .run = checkNotifications});

} // namespace

} // namespace quorvel::probe::lab
