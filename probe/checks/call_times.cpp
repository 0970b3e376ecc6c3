#include "lab.h"

namespace quorvel::probe::lab {

namespace {

void checkCallTimes(Lab &lab) {
    Findings findings;
    constexpr int kRounds = 10;
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        for (int round = 0; round < kRounds; ++round)
            lab.query(card, 0);
        // Alone on an idle card, then beside a subscription that keeps the card interrupting.
        for (int round = 0; round < 2 * kRounds; ++round) {
            if (round == kRounds)
                lab.subscribeTo(card);
            Subscription &s = lab.subscribeTo(card);
            if (s.subscribed)
                lab.unsubscribeFrom(s);
            if (round >= kRounds)
                RunFor(milliseconds(5));
        }
    }
    const std::pair<const char *, const CallTimes *> functions[] = {
        {"GetNumCards", &lab.getNumCards},
        {"QueryCardInfo", &lab.queryCardInfo},
        {"IRQMsgSubscribeData", &lab.subscribe},
        {"IRQMsgUnsubscribe", &lab.unsubscribe}};
    for (const auto &[name, times] : functions) {
        if (times->empty())
            continue;
        findings.figures.insert(name, times->figures());
        if (times->max() > kSlowCall)
            findings.warn(std::string(name) + " took " +
                          std::to_string(static_cast<int>(inMs(times->max()))) +
                          " ms, above 100 ms (the window is frozen while a call runs)");
    }
    findings.finish("every call returned within 100 ms");
}

const CheckRegistration registered({.order = 80,
                                    .name = "call-times",
                                    .what = "how long each call takes",
                                    .run = checkCallTimes,
                                    .needsCards = false});

} // namespace

} // namespace quorvel::probe::lab
