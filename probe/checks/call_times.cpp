#include "lab.h"

namespace quorvel::probe::lab {

namespace {

void checkCallTimes(Lab &lab) {
    Findings findings;
    // The first cards are timed in full; beyond them, a card gets one round of each call, so
    // that a library of hundreds of cards is timed, not outwaited.
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        const int rounds = card < kMostCardsExplored ? 10 : 1;
        for (int round = 0; round < rounds; ++round)
            lab.query(card, 0);
        // Alone on an idle card, then beside a subscription that keeps the card interrupting.
        for (int round = 0; round < 2 * rounds; ++round) {
            if (round == rounds)
                lab.subscribeTo(card);
            Subscription &s = lab.subscribeTo(card);
            if (s.subscribed)
                lab.unsubscribeFrom(s);
            if (round >= rounds && card < kMostCardsExplored)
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
