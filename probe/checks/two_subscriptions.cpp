/*
 * Draws a plan in which every listed card is subscribed to once, an optional wait lets those older
 * subscriptions receive a few notifications, and then every card is subscribed to again. Each card
 * then holds two live subscriptions, and the plan is run to check that both keep being notified,
 * each into its own buffer. The plan kind pairs stepText with parseStep, so plans can be written
 * as text and read back, and adds smallerPlans for shrinking. RunPlannedCheck runs each plan
 * through a fresh PlanRun. The cards a run names in failingCards become the first leap the
 * shrinking tries.
 */
#include "plan.h"

#include <QJsonArray>

#include <cstdio>
#include <map>

namespace quorvel::probe::lab {

namespace {

// One step of the plan: a card's older subscription, the wait through the older ones' life, or
// a card's newer subscription.
struct Step {
    enum class Kind { Older, Life, Newer } kind = Kind::Older;
    int32_t card = 0;
    uint32_t life = 0; // Life: notifications of each older subscription
};

// A Newer step leaves the switch and reaches the final return, which adds " again" to the same
// card text that an Older step gets.
std::string stepText(const Step &step) {
    switch (step.kind) {
    case Step::Kind::Older:
        return "subscribe to card " + std::to_string(step.card);
    case Step::Kind::Life:
        return "wait for " + std::to_string(step.life) +
               " notifications of the older subscriptions";
    case Step::Kind::Newer:
        break;
    }
    return "subscribe to card " + std::to_string(step.card) + " again";
}

std::optional<Step> parseStep(const std::string &text) {
    int card = 0;
    unsigned life = 0;
    int used = 0;
    // %n is not counted in the return value, so the match needs exactly one conversion; comparing
    // `used` with the text's length rejects any trailing characters.
    if (std::sscanf(text.c_str(), "wait for %u notifications of the older subscriptions%n", &life,
                    &used) == 1 &&
        size_t(used) == text.size())
        return Step{.kind = Step::Kind::Life, .life = life};
    // What follows the number decides the kind: "subscribe to card 3" leaves an empty rest and
    // gives Older 3, " again" gives Newer 3, and any other tail gives nullopt.
    if (std::sscanf(text.c_str(), "subscribe to card %d%n", &card, &used) == 1) {
        const std::string rest = text.substr(size_t(used));
        if (rest.empty())
            return Step{.card = card};
        if (rest == " again")
            return Step{.kind = Step::Kind::Newer, .card = card};
    }
    return std::nullopt;
}

// Every card's older subscription; a drawn life, none to a few notifications; then every card's
// newer one.
std::vector<Step> drawPlan(Lab &lab) {
    std::vector<Step> plan;
    for (int32_t card = 0; card < lab.listedCards; ++card)
        plan.push_back({.card = card});
    // A zero draw adds no Life step, so the newer subscriptions follow the older ones at once.
    if (const auto life = static_cast<uint32_t>(lab.dice.below(4)))
        plan.push_back({.kind = Step::Kind::Life, .life = life});
    for (int32_t card = 0; card < lab.listedCards; ++card)
        plan.push_back({.kind = Step::Kind::Newer, .card = card});
    return plan;
}

// The plan with only the cards that `keep` takes.
std::vector<Step> withCards(const std::vector<Step> &plan,
                            const std::function<bool(int32_t)> &keep) {
    std::vector<Step> kept;
    for (const Step &step : plan)
        if (step.kind == Step::Kind::Life || keep(step.card))
            kept.push_back(step);
    return kept;
}

// Smaller plans: fewer cards, the last left out first; then a shorter life, none first.
std::vector<std::vector<Step>> smallerPlans(const std::vector<Step> &plan) {
    std::set<int32_t> cards;
    for (const Step &step : plan)
        if (step.kind != Step::Kind::Life)
            cards.insert(step.card);
    std::vector<std::vector<Step>> smaller;
    // Cards are left out from the highest number down; with cards {0,1,2} this gives plans without
    // 2, without 1 and without 0. At least one card always stays.
    for (auto card = cards.rbegin(); cards.size() > 1 && card != cards.rend(); ++card)
        smaller.push_back(withCards(plan, [&](int32_t c) { return c != *card; }));
    for (size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].kind != Step::Kind::Life)
            continue;
        // This candidate drops the Life step, so the newer subscriptions come at once; the
        // AddSmallerValues candidates follow.
        std::vector<Step> none = plan;
        none.erase(none.begin() + std::ptrdiff_t(i));
        smaller.push_back(std::move(none));
        AddSmallerValues(smaller, plan, i, &Step::life, 1);
    }
    return smaller;
}

const PlanKind<Step> kPlan{
    .check = "two-subscriptions", .text = stepText, .parse = parseStep, .candidates = smallerPlans};

// One run of a plan, judged: the check's first run, and each candidate of its shrinking.
class PlanRun : public PlanRunResult {
public:
    explicit PlanRun(Lab &lab) : lab_(lab) {}
    // Runs the plan; true when it failed.
    bool execute(const std::vector<Step> &plan);
    std::set<int32_t> failingCards;

private:
    Lab &lab_;
};

bool PlanRun::execute(const std::vector<Step> &plan) {
    // pairs and beforeNewer are filled together, so index i in each refers to the same card.
    std::vector<std::pair<Subscription *, Subscription *>> pairs;
    std::vector<Subscription *> all, made, firsts;
    std::map<int32_t, Subscription *> olderOf;
    std::vector<size_t> beforeNewer;
    for (const Step &planned : plan) {
        const int32_t card = planned.card;
        if (planned.kind == Step::Kind::Older) {
            Subscription &first = lab_.subscribeTo(card);
            made.push_back(&first);
            // Only a granted older subscription is waited on and later paired; a refused one stays
            // in `made` for judgeSubscriptions.
            if (first.subscribed) {
                firsts.push_back(&first);
                olderOf[card] = &first;
            }
        } else if (planned.kind == Step::Kind::Life) {
            // The older subscriptions live this many notifications before the newer ones come.
            step("waiting for " + std::to_string(planned.life) +
                 " notifications of the older subscriptions");
            lab_.waitFor([&] { return hasNotifications(firsts, planned.life); }, lab_.wait);
            findings.figures.insert("older_life", static_cast<qint64>(planned.life));
        } else if (olderOf.count(card)) {
            Subscription &first = *olderOf[card];
            Subscription &second = lab_.subscribeTo(card);
            made.push_back(&second);
            if (!second.subscribed) {
                findings.warn(cardName(card) + " refuses a second subscription (error " +
                              std::to_string(second.refusal) + ")");
                // A refused second subscription is a warning, not a failure, and the card is left
                // out of the pairs.
                continue;
            }
            pairs.emplace_back(&first, &second);
            // This is the older subscription's count when the newer one is made; later
            // notifications are counted above it.
            beforeNewer.push_back(first.arrivals.size());
            all.push_back(&first);
            all.push_back(&second);
        }
    }
    step("waiting for notifications of two subscriptions per card");
    // If the older had 5 notifications when the newer was made, its pair is ready once the older
    // reaches 7 and the newer reaches 2.
    const auto bothGoOn = [&] {
        for (size_t i = 0; i < pairs.size(); ++i)
            if (pairs[i].first->arrivals.size() < beforeNewer[i] + 2 ||
                pairs[i].second->arrivals.size() < 2)
                return false;
        return true;
    };
    // The checks below judge whatever arrived, whether the wait ended early or timed out.
    lab_.waitFor(bothGoOn, lab_.wait);
    QJsonObject counts;
    size_t interruptingCards = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto &[first, second] = pairs[i];
        const std::string name = cardName(first->card);
        const auto fail = [&](const std::string &text) {
            failingCards.insert(first->card);
            findings.fail(text);
        };
        counts.insert(cardKey(first->card),
                      QJsonArray{static_cast<qint64>(first->arrivals.size()),
                                 static_cast<qint64>(second->arrivals.size())});
        // A card whose two subscriptions both stayed silent is neither judged nor counted as
        // interrupting.
        if (first->arrivals.empty() && second->arrivals.empty())
            continue;
        ++interruptingCards;
        // The older one, notified before the newer came, must go on with it.
        const size_t olderSince = first->arrivals.size() - beforeNewer[i];
        // Blame falls only when the newer was notified at least twice, so both had a chance to be
        // notified.
        if (olderSince == 0 && second->arrivals.size() >= 2) {
            fail(name +
                 ": the older subscription got no notification after the newer "
                 "one was made, while the newer got " +
                 std::to_string(second->arrivals.size()) + ": the window's older line freezes");
            continue;
        }
        // Both orders are checked, so the older and the newer are each judged against the other.
        for (const auto &[one, other] : {std::pair{first, second}, std::pair{second, first}}) {
            // One subscription's notifications going to the other's window leave it with none.
            if (one->arrivals.empty())
                fail(name + ": one subscription got no notification while the other got " +
                     std::to_string(other->arrivals.size()));
            // Captures of both written into one buffer leave the other's as it was given.
            else if (one->buffer->allZero() && !other->buffer->allZero())
                fail(name + ": one subscription was notified " +
                     std::to_string(one->arrivals.size()) +
                     " times while its buffer never changed; the other's did");
        }
    }
    findings.figures.insert("notifications", counts);
    lab_.judgeSubscriptions(findings, made);
    // When no card interrupted and nothing failed, the run is skipped with a reason rather than
    // passed.
    if (interruptingCards == 0 && !findings.failed()) {
        skipReason = silentReason(lab_, all);
        return false;
    }
    // The pass reason is set on every judged run; the return value alone tells failure.
    passReason = std::to_string(interruptingCards) +
                 " cards interrupt; each of two subscriptions to one card gets its own "
                 "notifications into its own buffer";
    return findings.failed();
}

void checkTwoSubscriptions(Lab &lab) {
    RunPlannedCheck<Step, PlanRun>(
        lab, kPlan, [&] { return drawPlan(lab); },
        // First the first card that failed alone.
        [](const std::vector<Step> &plan, const PlanRun &first) {
            std::vector<std::vector<Step>> leaps;
            // failingCards is an ordered set, so its first element is the lowest-numbered failing
            // card; the leap keeps only that card's steps, with any Life step.
            if (!first.failingCards.empty())
                leaps.push_back(withCards(
                    plan, [&](int32_t card) { return card == *first.failingCards.begin(); }));
            return leaps;
        });
}

// Order 40 places this check among the registered checks by that number.
const CheckRegistration
    registered({.order = 40,
                .name = "two-subscriptions",
                .what = "two subscriptions to one card, each notified into its own buffer",
                .run = checkTwoSubscriptions});

} // namespace

} // namespace quorvel::probe::lab
