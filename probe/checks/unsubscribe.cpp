#include "lab.h"

namespace quorvel::probe::lab {

namespace {

void checkUnsubscribe(Lab &lab) {
    Findings findings;
    // A few notifications, so that the card is surely busy when its subscription ends.
    const std::vector<Subscription *> active = interruptingSubscriptions(lab, findings, 3);
    if (active.empty())
        return;
    std::vector<Subscription *> ended;
    for (Subscription *s : active) {
        uint32_t error = 0;
        if (lab.unsubscribeFrom(*s, &error))
            ended.push_back(s);
        else
            findings.fail(cardName(s->card) + ": IRQMsgUnsubscribe is refused (error " +
                          std::to_string(error) + ")");
    }
    const milliseconds quiet = lateWatch(lab, active);
    step("watching ended subscriptions for " + msText(quiet));
    RunFor(quiet);
    QJsonObject late;
    for (const Subscription *s : ended) {
        const std::string name = cardName(s->card);
        if (!s->lateArrivals.empty()) {
            late.insert(cardKey(s->card), static_cast<qint64>(s->lateArrivals.size()));
            findings.fail(lateText(*s, quiet));
        }
        if (s->buffer->snapshot() != s->bytesAtEnd)
            findings.warn(name + ": the buffer was written after IRQMsgUnsubscribe returned");
    }
    if (!late.isEmpty())
        findings.figures.insert("late_notifications", late);
    findings.figures.insert("watched_ms", static_cast<qint64>(quiet.count()));
    findings.finish(
        std::to_string(ended.size()) +
        " subscriptions ended while interrupting; nothing was posted or written in the " +
        msText(quiet) + " watched after IRQMsgUnsubscribe returned");
}

const CheckRegistration registered({.order = 50,
                                    .name = "unsubscribe",
                                    .what = "nothing posted or written after a granted unsubscribe",
                                    .run = checkUnsubscribe});

} // namespace

} // namespace quorvel::probe::lab
