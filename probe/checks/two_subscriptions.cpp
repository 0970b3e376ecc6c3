#include "lab.h"

#include <QJsonArray>

namespace quorvel::probe::lab {

namespace {

void checkTwoSubscriptions(Lab &lab) {
    Findings findings;
    std::vector<std::pair<Subscription *, Subscription *>> pairs;
    std::vector<Subscription *> all;
    // The older subscription lives a drawn number of notifications, none to a few, before the
    // newer one comes.
    std::vector<Subscription *> firsts;
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        Subscription &first = lab.subscribeTo(card);
        if (first.subscribed)
            firsts.push_back(&first);
    }
    const size_t life = lab.dice.below(4);
    step("waiting for " + std::to_string(life) + " notifications of the older subscriptions");
    lab.waitFor([&] { return hasNotifications(firsts, life); }, lab.wait);
    findings.figures.insert("older_life", static_cast<qint64>(life));
    std::vector<size_t> beforeNewer;
    for (Subscription *firstPointer : firsts) {
        Subscription &first = *firstPointer;
        const int32_t card = first.card;
        Subscription &second = lab.subscribeTo(card);
        if (!second.subscribed) {
            findings.warn(cardName(card) + " refuses a second subscription (error " +
                          std::to_string(second.refusal) + ")");
            continue;
        }
        pairs.emplace_back(&first, &second);
        beforeNewer.push_back(first.arrivals.size());
        all.push_back(&first);
        all.push_back(&second);
    }
    step("waiting for notifications of two subscriptions per card");
    const auto bothGoOn = [&] {
        for (size_t i = 0; i < pairs.size(); ++i)
            if (pairs[i].first->arrivals.size() < beforeNewer[i] + 2 ||
                pairs[i].second->arrivals.size() < 2)
                return false;
        return true;
    };
    lab.waitFor(bothGoOn, lab.wait);
    QJsonObject counts;
    size_t interruptingCards = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto &[first, second] = pairs[i];
        const std::string name = cardName(first->card);
        counts.insert(cardKey(first->card),
                      QJsonArray{static_cast<qint64>(first->arrivals.size()),
                                 static_cast<qint64>(second->arrivals.size())});
        if (first->arrivals.empty() && second->arrivals.empty())
            continue;
        ++interruptingCards;
        // The older one, notified before the newer came, must go on with it.
        const size_t olderSince = first->arrivals.size() - beforeNewer[i];
        if (olderSince == 0 && second->arrivals.size() >= 2) {
            findings.fail(name +
                          ": the older subscription got no notification after the newer "
                          "one was made, while the newer got " +
                          std::to_string(second->arrivals.size()) +
                          ": the window's older line freezes");
            continue;
        }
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
    lab.judgeSubscriptions(findings);
    if (interruptingCards == 0 && !findings.failed()) {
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
