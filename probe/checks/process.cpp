#include "lab.h"
#include "process_state.h"

#include <QJsonArray>

#include <set>

namespace quorvel::probe::lab {

namespace {

// Sessions of the window, one after another: a subscription to each of the first cards, a
// notification, the end of each.
constexpr int kSessions = 4;

void runSession(Lab &lab) {
    std::vector<Subscription *> running;
    for (int32_t card = 0; card < std::min(lab.listedCards, kMostCardsExplored); ++card) {
        Subscription &s = lab.subscribeTo(card);
        if (s.subscribed)
            running.push_back(&s);
    }
    step("waiting for a notification per card");
    lab.waitFor([&] { return hasNotifications(running, 1); }, lab.wait / 2);
    for (Subscription *s : running)
        lab.unsubscribeFrom(*s);
}

void checkProcess(Lab &lab) {
    Findings findings;
    std::set<std::string> told;
    const auto tell = [&](const std::string &when, const ProcessState &before,
                          const ProcessState &after) {
        for (const std::string &change : ProcessChanges(before, after)) {
            if (told.insert(change).second)
                findings.fail(when + ", the library changed " + change);
        }
    };
    const ProcessState loaded = ProcessState::Take();
    tell("as it loaded", lab.beforeLoad, loaded);
    QJsonArray threads, resident;
    std::vector<long> threadCounts, residentKiB;
    for (int session = 0; session < kSessions; ++session) {
        runSession(lab);
        // A card thread may take a moment to end after its last subscription.
        if (!threadCounts.empty())
            lab.waitFor([&] { return ProcessState::Take().threads <= threadCounts.front(); },
                        milliseconds(500));
        const ProcessState after = ProcessState::Take();
        Exercise(Rule::ProcessKept);
        tell("in a session of subscriptions", loaded, after);
        threadCounts.push_back(after.threads);
        residentKiB.push_back(after.residentKiB);
        threads.append(static_cast<qint64>(after.threads));
        resident.append(static_cast<qint64>(after.residentKiB));
    }
    const auto growsEverySession = [](const std::vector<long> &values, long step) {
        for (size_t i = 1; i < values.size(); ++i)
            if (values[i] < values[i - 1] + step)
                return false;
        return true;
    };
    if (growsEverySession(threadCounts, 1))
        findings.fail("the thread count grows with every session of subscriptions (" +
                      std::to_string(threadCounts.front()) + " to " +
                      std::to_string(threadCounts.back()) + " over " + std::to_string(kSessions) +
                      " sessions): the window would run out of threads");
    constexpr long kLeakKiB = 1024;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine: there, resident memory tells no leak.
    constexpr bool kResidentMemoryTells = false;
#else
    constexpr bool kResidentMemoryTells = true;
#endif
    if (kResidentMemoryTells && growsEverySession(residentKiB, kLeakKiB))
        findings.fail("resident memory grows by 1 MiB or more with every session of "
                      "subscriptions (" +
                      std::to_string(residentKiB.front()) + " KiB to " +
                      std::to_string(residentKiB.back()) + " KiB)");
    lab.judgeSubscriptions(findings);
    findings.figures.insert("threads_before_loading", static_cast<qint64>(lab.beforeLoad.threads));
    findings.figures.insert("threads_after_sessions", threads);
    findings.figures.insert("resident_kib_before_loading",
                            static_cast<qint64>(lab.beforeLoad.residentKiB));
    findings.figures.insert("resident_kib_after_sessions", resident);
    findings.finish("signal handling and mask, environment and alarms as before loading; threads "
                    "and memory steady over " +
                    std::to_string(kSessions) + " sessions of subscriptions");
}

const CheckRegistration
    registered({.order = 95,
                .name = "process",
                .what = "signals, environment, alarms, threads and memory of the process kept",
                .run = checkProcess,
                .needsCards = false});

} // namespace

} // namespace quorvel::probe::lab
