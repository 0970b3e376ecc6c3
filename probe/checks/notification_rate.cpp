#include "lab.h"
#include "percentile.h"

namespace quorvel::probe::lab {

namespace {

void checkNotificationRate(Lab &lab) {
    Findings findings;
    QJsonObject refused;
    const std::vector<Subscription *> subscriptions = subscribeEveryCard(lab, refused);
    step("collecting notifications");
    lab.waitFor([&] { return hasNotifications(subscriptions, 21); }, lab.wait);
    size_t measured = 0;
    for (const Subscription *s : subscriptions) {
        QJsonObject card{{"notifications", static_cast<qint64>(s->arrivals.size())}};
        if (s->arrivals.size() >= 2) {
            ++measured;
            std::vector<double> gaps;
            for (size_t i = 1; i < s->arrivals.size(); ++i)
                gaps.push_back(inMs(s->arrivals[i] - s->arrivals[i - 1]));
            std::sort(gaps.begin(), gaps.end());
            const double span =
                std::chrono::duration<double>(s->arrivals.back() - s->arrivals.front()).count();
            card.insert("per_second",
                        span > 0 ? std::round(double(gaps.size()) / span * 10) / 10 : 0.0);
            card.insert("gap_min_ms", gaps.front());
            card.insert("gap_median_ms", Percentile(gaps, 50));
            card.insert("gap_max_ms", gaps.back());
        }
        findings.figures.insert(cardKey(s->card), card);
    }
    if (measured == 0) {
        findings.skip(interrupting(subscriptions).empty()
                          ? silentReason(lab, subscriptions)
                          : "no card gave two notifications within " + waitText(lab));
        return;
    }
    findings.finish("notification rates and gaps of " + std::to_string(measured) +
                    " cards, as delivered to the probe");
}

const CheckRegistration registered({.order = 90,
                                    .name = "notification-rate",
                                    .what = "notifications per second and their gaps",
                                    .run = checkNotificationRate});

} // namespace

} // namespace quorvel::probe::lab
