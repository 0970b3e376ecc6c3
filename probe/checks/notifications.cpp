#include "lab.h"

namespace quorvel::probe::lab {

namespace {

void checkNotifications(Lab &lab) {
    Findings findings;
    QJsonObject refused;
    const std::vector<Subscription *> subscriptions = subscribeEveryCard(lab, refused);
    // A window that no subscription names: nothing may reach it.
    ProbeWindow &bystander = ProbeWindow::make();
    std::vector<uint32_t> strayMessages;
    bystander.onMessage = [&](uint32_t message, uintptr_t, intptr_t) {
        strayMessages.push_back(message);
    };
    static_cast<void>(bystander.hwnd());
    step("waiting for notifications");
    lab.waitFor([&] { return hasNotifications(subscriptions, 3); }, lab.wait);
    const std::vector<Subscription *> active = interrupting(subscriptions);
    if (!refused.isEmpty())
        findings.figures.insert("refused", refused);
    const bool anythingPosted =
        !active.empty() || !strayMessages.empty() ||
        std::any_of(subscriptions.begin(), subscriptions.end(),
                    [](const Subscription *s) { return !s->otherMessages.empty(); });
    if (!anythingPosted) {
        findings.skip(silentReason(lab, subscriptions));
        return;
    }
    QJsonObject counts;
    for (const Subscription *s : subscriptions) {
        const std::string name = cardName(s->card);
        counts.insert(cardKey(s->card), static_cast<qint64>(s->arrivals.size()));
        if (!s->otherMessages.empty())
            findings.fail(name + ": message " + std::to_string(s->otherMessages.front()) +
                          " reached its window, not 1177 (" +
                          std::to_string(s->otherMessages.size()) +
                          " such posts): the window would never change the line");
        if (const auto stray = s->buffer->firstStrayWrite())
            findings.fail(name + ": wrote outside the 3 bytes of 1 PPI (" +
                          StrayWriteText(*stray, s->buffer->size()) + ")");
        // The window reads neither parameter, so another context misleads only other readers.
        if (!s->otherContexts.empty())
            findings.warn(
                name + ": notification 1177 carries wParam " +
                std::to_string(s->otherContexts.front()) + ", not the subscription's context " +
                std::to_string(s->window->identity()) + " (the window reads neither parameter)");
    }
    if (!strayMessages.empty())
        findings.fail("message " + std::to_string(strayMessages.front()) +
                      " reached a window that no subscription names");
    findings.figures.insert("notifications", counts);
    findings.finish(std::to_string(active.size()) + " of " + std::to_string(subscriptions.size()) +
                    " cards interrupt; 1177 with the subscription's context reaches the "
                    "subscribed window only, and writes stay within 3 bytes per PPI");
}

const CheckRegistration
    registered({.order = 30,
                .name = "notifications",
                .what = "1177 reaches the subscribed window only, writes stay in the buffer",
                .run = checkNotifications});

} // namespace

} // namespace quorvel::probe::lab
