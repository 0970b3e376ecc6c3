#include "lab.h"

#include <QJsonArray>

namespace quorvel::probe::lab {

namespace {

void checkTwoSubscriptions(Lab &lab) {
    Findings findings;
    std::vector<std::pair<Subscription *, Subscription *>> pairs;
    std::vector<Subscription *> all;
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        Subscription &first = lab.subscribeTo(card);
        if (!first.subscribed)
            continue;
        Subscription &second = lab.subscribeTo(card);
        if (!second.subscribed) {
            findings.warn(cardName(card) + " refuses a second subscription (error " +
                          std::to_string(second.refusal) + ")");
            continue;
        }
        pairs.emplace_back(&first, &second);
        all.push_back(&first);
        all.push_back(&second);
    }
    step("waiting for notifications of two subscriptions per card");
    lab.waitFor([&] { return hasNotifications(all, 2); }, lab.wait);
    QJsonObject counts;
    size_t interruptingCards = 0;
    for (const auto &[first, second] : pairs) {
        const std::string name = cardName(first->card);
        counts.insert(cardKey(first->card),
                      QJsonArray{static_cast<qint64>(first->arrivals.size()),
                                 static_cast<qint64>(second->arrivals.size())});
        if (first->arrivals.empty() && second->arrivals.empty())
            continue;
        ++interruptingCards;
        for (const auto &[one, other] : {std::pair{first, second}, std::pair{second, first}}) {
            // One subscription's notifications going to the other's window leave it with none.
            if (one->arrivals.empty())
                findings.fail(name + ": one subscription got no notification while the other got " +
                              std::to_string(other->arrivals.size()));
            // Captures of both written into one buffer leave the other's as it was given.
            else if (one->buffer->allZero() && !other->buffer->allZero())
                findings.fail(name + ": one subscription was notified " +
                              std::to_string(one->arrivals.size()) +
                              " times while its buffer never changed; the other's did");
        }
    }
    findings.figures.insert("notifications", counts);
    if (interruptingCards == 0) {
        findings.skip(silentReason(lab, all));
        return;
    }
    findings.finish(std::to_string(interruptingCards) +
                    " cards interrupt; each of two subscriptions to one card gets its own "
                    "notifications into its own buffer");
}

const CheckRegistration
    registered({.order = 40,
                .name = "two-subscriptions",
                .what = "two subscriptions to one card, each notified into its own buffer",
                .run = checkTwoSubscriptions});

} // namespace

} // namespace quorvel::probe::lab
