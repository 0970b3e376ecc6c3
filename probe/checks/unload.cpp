#include "lab.h"

namespace quorvel::probe::lab {

namespace {

// Subscribes to every card, gives each a moment to interrupt and ends every subscription, as a
// session of the window does; what is judged is what follows, the library's unload as the
// process ends, which the parent times.
void checkUnload(Lab &lab) {
    Findings findings;
    QJsonObject refused;
    const std::vector<Subscription *> subscriptions = subscribeEveryCard(lab, refused);
    if (!refused.isEmpty())
        findings.figures.insert("refused", refused);
    step("waiting for a notification per card");
    lab.waitFor([&] { return hasNotifications(subscriptions, 1); },
                std::min(lab.wait, milliseconds(1000)));
    lab.endAll();
    Exercise(Rule::PromptUnload);
    findings.figures.insert("subscriptions", static_cast<qint64>(subscriptions.size()));
    findings.finish(std::to_string(subscriptions.size()) +
                    " subscriptions made and ended; the library unloaded promptly at exit");
}

const CheckRegistration registered({.order = 100,
                                    .name = "unload",
                                    .what = "the library's unload as the process ends",
                                    .run = checkUnload,
                                    .needsCards = false,
                                    .judgesUnload = true});

} // namespace

} // namespace quorvel::probe::lab
