#include "lab.h"

#include "quorvel/post_hook.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace quorvel::probe::lab {

namespace {

// Reports to the parent on a descriptor of its own, each line behind the key that the parent
// gave this process alone, so that a library writing to descriptors it does not own can neither
// mix with the report nor forge it.
int reportFd = -1;
std::string reportKey;

std::vector<CheckEntry> &registry() {
    static std::vector<CheckEntry> checks;
    return checks;
}

// The post faults as the hook reads them, from the library's threads.
struct {
    std::atomic<uint32_t> stallPerMille{0};
    std::atomic<int64_t> stallMicroseconds{0};
    std::atomic<uint64_t> refuseAt{0};
    std::atomic<uint64_t> posts{0};
    std::atomic<uint64_t> stalled{0};
    std::atomic<bool> refused{false};
    std::atomic<uint64_t> seed{0};
    std::thread::id userInterface;
    std::atomic<HWND> holdFor{nullptr};
    std::atomic<int64_t> holdMicroseconds{0};
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
} postFaults;

// Holds a post to the window asked for until it is released or its time is up.
void holdIfAsked(HWND window) {
    HWND expected = window;
    if (!window || !postFaults.holdFor.compare_exchange_strong(expected, nullptr))
        return;
    postFaults.held = true;
    const auto until = Clock::now() + std::chrono::microseconds(postFaults.holdMicroseconds.load());
    while (!postFaults.released.load() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    postFaults.held = false;
}

uint32_t postFaultHook(HWND window, uint32_t message) {
    if (message != AM_GotIRQ || std::this_thread::get_id() == postFaults.userInterface)
        return ERROR_SUCCESS;
    holdIfAsked(window);
    const uint64_t number = postFaults.posts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number == postFaults.refuseAt.load(std::memory_order_relaxed)) {
        postFaults.refused.store(true, std::memory_order_relaxed);
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    // The post's number and the seed decide, so that no lock is shared with the library.
    uint64_t draw =
        (number + postFaults.seed.load(std::memory_order_relaxed)) * 0x9E3779B97F4A7C15ull;
    draw ^= draw >> 29;
    if (draw % 1000 < postFaults.stallPerMille.load(std::memory_order_relaxed)) {
        postFaults.stalled.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::microseconds(
            postFaults.stallMicroseconds.load(std::memory_order_relaxed)));
    }
    return ERROR_SUCCESS;
}

} // namespace

void TurnOnPostFaults(const PostFaults &faults, uint64_t seed) {
    postFaults.userInterface = std::this_thread::get_id();
    postFaults.seed = seed;
    postFaults.stallPerMille = static_cast<uint32_t>(std::lround(faults.stallChance * 1000));
    postFaults.stallMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(faults.stall).count();
    postFaults.refuseAt = faults.refuseAt;
    postFaults.posts = 0;
    postFaults.refused = false;
    platform::SetPostHook(postFaultHook);
}

void HoldNextPostTo(HWND window, milliseconds most) {
    postFaults.released = false;
    postFaults.holdMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(most).count();
    postFaults.holdFor = window;
}

bool PostIsHeld() {
    return postFaults.held.load();
}

void ReleaseHeldPost() {
    postFaults.holdFor = nullptr;
    postFaults.released = true;
}

void TurnOffPostFaults() {
    platform::SetPostHook(nullptr);
}

uint64_t StalledPosts() {
    return postFaults.stalled.load();
}

bool PostWasRefused() {
    return postFaults.refused.load();
}

void openReportChannel(int descriptor, std::string key) {
    reportFd = descriptor;
    reportKey = std::move(key);
}

void report(const std::string &kind, const std::string &text) {
    const std::string line = reportKey + ' ' + kind + ' ' + text + '\n';
    [[maybe_unused]] const ssize_t written = write(reportFd, line.data(), line.size());
}

// What the parent names if the check never finishes: the call or phase it was in.
void step(const std::string &what) {
    report("step", what);
}

QJsonValue ErrorFigure(uint32_t error) {
    if (error == kErrorSentinel)
        return QString::fromLatin1(kLeftUnset);
    return static_cast<qint64>(error);
}

std::vector<uint32_t> DrawPpiCounts(Dice &dice) {
    std::vector<uint32_t> counts{0,
                                 1,
                                 2,
                                 static_cast<uint32_t>(2 * dice.between(1, 7) + 1),
                                 static_cast<uint32_t>(2 * dice.between(8, 127) + 1),
                                 static_cast<uint32_t>(dice.between(1024, kMostPlannedPpis))};
    dice.shuffle(counts);
    return counts;
}

namespace {
qint64 ruleCounts[kRuleCount + 1] = {};
} // namespace

void Exercise(Rule rule, qint64 times) {
    ruleCounts[static_cast<int>(rule)] += times;
}

void ReportRules() {
    QJsonObject rules;
    for (int rule = 1; rule <= kRuleCount; ++rule)
        if (ruleCounts[rule])
            rules.insert(QString::number(rule), ruleCounts[rule]);
    report("rules", JsonText(rules));
}

void Lab::observe(Subscription &s) {
    Exercise(Rule::BufferBounds);
    Exercise(Rule::Notification);
    if (!s.strayWrite) {
        s.strayWrite = s.buffer->firstStrayWrite();
        s.strayAtNotification = s.arrivals.size() + s.lateArrivals.size();
    }
    std::vector<uint8_t> now = s.buffer->snapshot();
    if (now != s.lastSeen) {
        ++s.changedNotifications;
        s.lastSeen = std::move(now);
    }
}

void Lab::judgeSubscriptions(Findings &findings, const std::vector<Subscription *> &which) {
    if (foreignMessages_ && !foreignTold_) {
        foreignTold_ = true;
        findings.fail(std::to_string(foreignMessages_) +
                      " messages that the probe did not post reached a window of its own that no "
                      "subscription names: the library posts to windows it was not given");
    }
    for (Subscription *s : which) {
        if (!s->strayWrite)
            s->strayWrite = s->buffer->firstStrayWrite();
        else if (s->strayAtNotification == 0)
            s->strayAtNotification = 1;
        if (s->strayWrite) {
            const size_t at = s->strayAtNotification;
            findings.fail(s->what() + ": wrote outside the buffer (" +
                          StrayWriteText(*s->buffer, *s->strayWrite) + "), " +
                          (at ? "seen at notification " + std::to_string(at)
                              : std::string("seen after the last notification")));
        }
        if (s->subscribed || s->endMarker || s->window == nullptr)
            continue;
        Exercise(Rule::AfterRefusal);
        // Refused: nothing may reach the window or the buffer, which the window frees.
        const std::string refusal = s->refusal == kErrorSentinel
                                        ? std::string("without setting the last error")
                                        : "with error " + std::to_string(s->refusal);
        if (!s->arrivals.empty())
            findings.fail(s->what() + ": IRQMsgSubscribeData returned 0 " + refusal + ", yet " +
                          std::to_string(s->arrivals.size()) +
                          " notifications reached its window: the window destroys it at once");
        else if (!s->buffer->allZero())
            findings.fail(s->what() + ": IRQMsgSubscribeData returned 0 " + refusal +
                          ", yet its buffer was written: the window frees it at once");
    }
}

bool hasNotifications(const std::vector<Subscription *> &subscriptions, size_t count) {
    return std::all_of(subscriptions.begin(), subscriptions.end(),
                       [&](const Subscription *s) { return s->arrivals.size() >= count; });
}

// The largest gap between the notifications of these subscriptions; `fallback` if none.
Clock::duration largestGap(const std::vector<Subscription *> &subscriptions,
                           Clock::duration fallback) {
    Clock::duration largest{};
    for (const Subscription *s : subscriptions) {
        for (size_t i = 1; i < s->arrivals.size(); ++i)
            largest = std::max(largest, s->arrivals[i] - s->arrivals[i - 1]);
    }
    return largest == Clock::duration{} ? fallback : largest;
}

// One subscription of 1 PPI per card; cards that refuse it are named in `findings`' figures.
std::vector<Subscription *> subscribeEveryCard(Lab &lab, QJsonObject &refused) {
    std::vector<Subscription *> subscribed;
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        Subscription &s = lab.subscribeTo(card);
        if (s.subscribed)
            subscribed.push_back(&s);
        else if (refused.size() < kMostCardsNamed)
            refused.insert(cardKey(card), ErrorFigure(s.refusal));
    }
    return subscribed;
}

// The subscriptions that got a notification within the wait; the others' cards are silent.
std::vector<Subscription *> interrupting(const std::vector<Subscription *> &subscriptions) {
    std::vector<Subscription *> found;
    for (Subscription *s : subscriptions) {
        if (!s->arrivals.empty())
            found.push_back(s);
    }
    return found;
}

// The card wait as the reasons say it: "1 s", "2.5 s".
std::string waitText(const Lab &lab) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g s", double(lab.wait.count()) / 1000);
    return seconds;
}

// Why a check that needs notifications has none, as the probe saw it: every subscription was
// refused, what the library posted was not a notification as the window takes it, a buffer
// changed with nothing posted, or nothing happened at all.
std::string silentReason(const Lab &lab, const std::vector<Subscription *> &subscriptions) {
    if (subscriptions.empty() && lab.listedCards > 0)
        return "every card refused a subscription of 1 PPI (the last errors are among the "
               "figures), so no notification could come";
    for (const Subscription *s : subscriptions) {
        if (!s->otherMessages.empty())
            return "no notification 1177 came within " + waitText(lab) + ", but message " +
                   std::to_string(s->otherMessages.front()) +
                   " reached a subscribed window (see the notifications check)";
    }
    for (const Subscription *s : subscriptions) {
        if (!s->buffer->allZero())
            return "no notification came within " + waitText(lab) + ", though " +
                   cardName(s->card) + "'s buffer changed: the library captured but posted nothing";
    }
    return "no card interrupted within " + waitText(lab) +
           ": nothing was posted and no buffer changed";
}

// One subscription of 1 PPI per card, then a wait of up to the card wait for `count`
// notifications of each. Returns the subscriptions of the cards that interrupted; when none
// did, the check is skipped and the result is empty.
std::vector<Subscription *> interruptingSubscriptions(Lab &lab, Findings &findings, size_t count) {
    QJsonObject refused;
    const std::vector<Subscription *> subscriptions = subscribeEveryCard(lab, refused);
    if (!refused.isEmpty())
        findings.figures.insert("refused", refused);
    step("waiting for " + std::to_string(count) + " notifications per card");
    lab.waitFor([&] { return hasNotifications(subscriptions, count); }, lab.wait);
    const std::vector<Subscription *> active = interrupting(subscriptions);
    if (active.empty())
        findings.skip(silentReason(lab, subscriptions));
    return active;
}

std::string msText(milliseconds duration) {
    return std::to_string(duration.count()) + " ms";
}

// How long ended subscriptions are watched: the late window, and longer when the slowest card's
// next few interrupts come later.
milliseconds lateWatch(const Lab &lab, const std::vector<Subscription *> &active) {
    const auto gaps = std::chrono::duration_cast<milliseconds>(3 * largestGap(active, lab.wait));
    return std::max(lab.lateWindow, std::min(gaps, lab.wait));
}

// The failure of a notification that came after its unsubscribe returned.
std::string lateText(const Subscription &s, milliseconds watched) {
    return cardName(s.card) + ": a notification was posted " +
           std::to_string(static_cast<int>(inMs(s.lateArrivals.front() - s.endedAt))) +
           " ms after IRQMsgUnsubscribe returned (watched " + msText(watched) + ")";
}

CheckRegistration::CheckRegistration(const CheckEntry &entry) {
    auto &checks = registry();
    checks.insert(std::upper_bound(
                      checks.begin(), checks.end(), entry,
                      [](const CheckEntry &a, const CheckEntry &b) { return a.order < b.order; }),
                  entry);
}

const std::vector<CheckEntry> &Checks() {
    return registry();
}

const CheckEntry *FindCheck(const QString &name) {
    const auto &checks = registry();
    const auto found = std::find_if(checks.begin(), checks.end(),
                                    [&](const CheckEntry &c) { return name == c.name; });
    return found == checks.end() ? nullptr : &*found;
}

} // namespace quorvel::probe::lab
