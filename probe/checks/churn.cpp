#include "plan.h"

#include <cstdio>

namespace quorvel::probe::lab {

namespace {

// The plan: one step, the number of subscriptions made and ended, within half the card wait.
struct Step {
    uint32_t rounds = 0;
};

std::string stepText(const Step &step) {
    return "subscribe and unsubscribe " +
           (step.rounds == 1 ? std::string("once") : std::to_string(step.rounds) + " times") +
           ", over the interrupting cards in turn, every other one across a turn of the event "
           "loop";
}

std::optional<Step> parseStep(const std::string &text) {
    unsigned rounds = 1;
    if (text != stepText({.rounds = 1}) &&
        std::sscanf(text.c_str(), "subscribe and unsubscribe %u times", &rounds) != 1)
        return std::nullopt;
    if (rounds == 0 || text != stepText({.rounds = rounds}))
        return std::nullopt;
    return Step{.rounds = rounds};
}

std::vector<std::vector<Step>> fewerRounds(const std::vector<Step> &plan) {
    std::vector<std::vector<Step>> smaller;
    for (size_t i = 0; i < plan.size(); ++i)
        AddSmallerValues(smaller, plan, i, &Step::rounds, 1);
    return smaller;
}

const PlanKind<Step> kPlan{
    .check = "churn", .text = stepText, .parse = parseStep, .candidates = fewerRounds};

// One run of a plan, judged: the check's first run, and each candidate of its shrinking.
class PlanRun : public PlanRunResult {
public:
    explicit PlanRun(Lab &lab) : lab_(lab) {}
    // Runs the plan; true when it failed.
    bool execute(const std::vector<Step> &plan);
    // The round, counted from 1, whose subscription was posted to first after its end; 0: none.
    uint32_t firstLateRound = 0;

private:
    Lab &lab_;
};

bool PlanRun::execute(const std::vector<Step> &plan) {
    // One subscription per card stays, so that interrupts flow while others come and go.
    const std::vector<Subscription *> active =
        interruptingSubscriptions(lab_, findings, 1, skipReason);
    if (active.empty())
        return false;
    const auto duration = clampDuration(lab_.wait / 2, milliseconds(100), milliseconds(1000));
    const auto until = Clock::now() + duration;
    std::vector<std::pair<Subscription *, uint32_t>> churned; // with its round
    size_t refusedSubscribes = 0, refusedUnsubscribes = 0;
    uint32_t rounds = 0;
    step("subscribing and unsubscribing over and over");
    for (const Step &planned : plan) {
        for (uint32_t round = 0; round < planned.rounds && Clock::now() < until; ++round) {
            Subscription *s = &lab_.subscribeTo(active[rounds % active.size()]->card);
            ++rounds;
            if (!s->subscribed) {
                ++refusedSubscribes;
                continue;
            }
            // Every other one lives across a turn of the event loop.
            if (rounds % 2 == 0)
                QCoreApplication::processEvents();
            if (lab_.unsubscribeFrom(*s))
                churned.emplace_back(s, rounds);
            else
                ++refusedUnsubscribes;
            QCoreApplication::processEvents();
        }
    }
    const milliseconds quiet = lateWatch(lab_, active);
    step("watching the ended subscriptions for " + msText(quiet));
    RunFor(quiet);
    size_t late = 0;
    for (const auto &[s, round] : churned) {
        if (!s->lateArrivals.empty()) {
            if (late++ == 0) {
                findings.fail(lateText(*s, quiet));
                firstLateRound = round;
            }
        }
    }
    if (refusedSubscribes)
        findings.warn(std::to_string(refusedSubscribes) + " of " + std::to_string(rounds) +
                      " subscriptions were refused");
    if (refusedUnsubscribes)
        findings.warn(std::to_string(refusedUnsubscribes) + " unsubscriptions were refused");
    findings.figures.insert("rounds", static_cast<qint64>(rounds));
    findings.figures.insert("late_notifications", static_cast<qint64>(late));
    findings.figures.insert("duration_ms", static_cast<qint64>(duration.count()));
    findings.figures.insert("watched_ms", static_cast<qint64>(quiet.count()));
    passReason = std::to_string(rounds) + " subscriptions made and ended on " +
                 std::to_string(active.size()) +
                 " interrupting cards; nothing posted to an ended one in the " + msText(quiet) +
                 " watched after the last";
    return findings.failed();
}

void checkChurn(Lab &lab) {
    // As many rounds as half the card wait allows, at most this many.
    constexpr uint32_t kMostRounds = 5000;
    RunPlannedCheck<Step, PlanRun>(
        lab, kPlan, [] { return std::vector<Step>{{kMostRounds}}; },
        // First the rounds up to the first one posted to late.
        [](const std::vector<Step> &, const PlanRun &first) {
            return first.firstLateRound ? std::vector<std::vector<Step>>{{{first.firstLateRound}}}
                                        : std::vector<std::vector<Step>>{};
        });
}

const CheckRegistration registered({.order = 70,
                                    .name = "churn",
                                    .what = "subscribing and unsubscribing over and over",
                                    .run = checkChurn});

} // namespace

} // namespace quorvel::probe::lab
