#include "lab.h"

namespace quorvel::probe::lab {

namespace {

void checkChurn(Lab &lab) {
    Findings findings;
    // One subscription per card stays, so that interrupts flow while others come and go.
    const std::vector<Subscription *> active = interruptingSubscriptions(lab, findings, 1);
    if (active.empty())
        return;
    const auto duration = clampDuration(lab.wait / 2, milliseconds(100), milliseconds(1000));
    const auto until = Clock::now() + duration;
    std::vector<Subscription *> churned;
    size_t refusedSubscribes = 0, refusedUnsubscribes = 0, rounds = 0;
    step("subscribing and unsubscribing over and over");
    constexpr size_t kMostRounds = 5000;
    while (Clock::now() < until && rounds < kMostRounds) {
        Subscription *s = &lab.subscribeTo(active[rounds % active.size()]->card);
        ++rounds;
        if (!s->subscribed) {
            ++refusedSubscribes;
            continue;
        }
        // Every other one lives across a turn of the event loop.
        if (rounds % 2 == 0)
            QCoreApplication::processEvents();
        if (lab.unsubscribeFrom(*s))
            churned.push_back(s);
        else
            ++refusedUnsubscribes;
        QCoreApplication::processEvents();
    }
    const milliseconds quiet = lateWatch(lab, active);
    step("watching the ended subscriptions for " + msText(quiet));
    RunFor(quiet);
    size_t late = 0;
    for (const Subscription *s : churned) {
        if (!s->lateArrivals.empty()) {
            if (late++ == 0)
                findings.fail(lateText(*s, quiet));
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
    findings.finish(std::to_string(rounds) + " subscriptions made and ended on " +
                    std::to_string(active.size()) +
                    " interrupting cards; nothing posted to an ended one in the " + msText(quiet) +
                    " watched after the last");
}

const CheckRegistration registered({.order = 70,
                                    .name = "churn",
                                    .what = "subscribing and unsubscribing over and over",
                                    .run = checkChurn});

} // namespace

} // namespace quorvel::probe::lab
