#include "checks.h"

#include "probe_support.h"

#include "card_listing.h"
#include "quorvel_messages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>

namespace quorvel::probe {

namespace {

using driver::Driver;
using std::chrono::milliseconds;

constexpr uint32_t kNameCapacity = driver::kCardNameCapacity;
// The most cards a figure names one by one.
constexpr qint64 kMostCardsNamed = 16;
// Set as the last error before a call that should fail: a refusal that leaves it set nothing.
constexpr uint32_t kErrorSentinel = 0xA5A5A5A5;
// Set as the device ID before a query, to see whether a successful query writes it.
constexpr uint32_t kDeviceIdSentinel = 0x5A5A5A5A;
// A call that runs longer freezes the window noticeably.
constexpr milliseconds kSlowCall{100};
// The probe's own messages: markers that order its checks among the library's posts, and the
// filling of the queue. Neither is 1177.
constexpr uint32_t kMarkerMessage = 0x8001;
constexpr uint32_t kFillMessage = 0x8002;

double inMs(Clock::duration duration) {
    return std::round(std::chrono::duration<double, std::milli>(duration).count() * 1000) / 1000;
}

template <typename T> T clampDuration(T value, T low, T high) {
    return std::max(low, std::min(value, high));
}

// --- The child: one check against a freshly loaded library. ---

enum class Verdict { Pass, Warn, Skip, Fail };

const char *verdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass:
        return "PASS";
    case Verdict::Warn:
        return "WARN";
    case Verdict::Skip:
        return "SKIP";
    case Verdict::Fail:
        break;
    }
    return "FAIL";
}

// Reports to the parent on a descriptor of its own, each line behind the key that the parent
// gave this process alone, so that a library writing to descriptors it does not own can neither
// mix with the report nor forge it.
int reportFd = -1;
std::string reportKey;

void report(const std::string &kind, const std::string &text) {
    const std::string line = reportKey + ' ' + kind + ' ' + text + '\n';
    [[maybe_unused]] const ssize_t written = write(reportFd, line.data(), line.size());
}

// What the parent names if the check never finishes: the call or phase it was in.
void step(const std::string &what) {
    report("step", what);
}

// The findings of a check: the first failure, else the first warning, gives its reason.
class Findings {
public:
    void fail(const std::string &text) { fails_.push_back(text); }
    void warn(const std::string &text) { warns_.push_back(text); }
    QJsonObject figures;

    void finish(const std::string &passReason) {
        Verdict verdict = Verdict::Pass;
        std::string reason = passReason;
        if (!fails_.empty()) {
            verdict = Verdict::Fail;
            reason = joined(fails_);
        } else if (!warns_.empty()) {
            verdict = Verdict::Warn;
            reason = joined(warns_);
        }
        send(verdict, reason);
    }
    void skip(const std::string &reason) { send(Verdict::Skip, reason); }
    bool failed() const { return !fails_.empty(); }

private:
    static std::string joined(const std::vector<std::string> &texts) {
        std::string text = texts.front();
        if (texts.size() > 1)
            text += " (and " + std::to_string(texts.size() - 1) + " more)";
        return text;
    }
    void send(Verdict verdict, const std::string &reason) {
        report("result", JsonText({{"verdict", verdictName(verdict)},
                                   {"reason", QString::fromStdString(reason)},
                                   {"figures", figures}}));
    }

    std::vector<std::string> fails_, warns_;
};

// Durations of the calls of one function.
class CallTimes {
public:
    void add(Clock::duration duration) { durations_.push_back(duration); }
    bool empty() const { return durations_.empty(); }
    Clock::duration max() const { return *std::max_element(durations_.begin(), durations_.end()); }
    QJsonObject figures() const {
        std::vector<Clock::duration> sorted = durations_;
        std::sort(sorted.begin(), sorted.end());
        const auto at = [&](double fraction) {
            return sorted[std::min(sorted.size() - 1,
                                   static_cast<size_t>(fraction * double(sorted.size())))];
        };
        return {{"calls", static_cast<qint64>(sorted.size())},
                {"median_ms", inMs(at(0.5))},
                {"p99_ms", inMs(at(0.99))},
                {"max_ms", inMs(sorted.back())}};
    }

private:
    std::vector<Clock::duration> durations_;
};

template <typename Call> auto timed(CallTimes &times, Call &&call) {
    const auto start = Clock::now();
    auto result = call();
    times.add(Clock::now() - start);
    return result;
}

// One subscription made by a check, and what reached its window.
struct Subscription {
    int32_t card = 0;
    uint32_t ppis = 1;
    ProbeWindow *window = nullptr;
    GuardedBuffer *buffer = nullptr;
    bool subscribed = false;
    uint32_t refusal = 0; // the last error of a refused subscribe
    std::vector<Clock::time_point> arrivals;
    std::vector<uint32_t> otherMessages;
    std::vector<uintptr_t> otherContexts; // the wParam of a 1177 that is not this context
    // Set when a granted unsubscribe returned: the marker posted right after it, the time, and
    // the bytes then.
    uint64_t endMarker = 0;
    Clock::time_point endedAt;
    std::vector<uint8_t> bytesAtEnd;
    std::vector<Clock::time_point> lateArrivals; // delivered after the end marker
};

std::string cardName(int32_t card) {
    return "card " + std::to_string(card);
}

// A card's key among the figures.
QString cardKey(int32_t card) {
    return QStringLiteral("card%1").arg(card);
}

// The state of the check: the cards as the window saw them at start, and the subscriptions.
// Every call into the library goes through it, so each is timed and named as the step it is.
class Lab {
public:
    explicit Lab(const CheckTimes &times) : wait(times.wait), lateWindow(times.lateWindow) {
        marker_ = &ProbeWindow::make();
        marker_->onMessage = [this](uint32_t message, uintptr_t wParam, intptr_t) {
            if (message == kMarkerMessage)
                deliveredMarker_ = wParam;
        };
    }

    const milliseconds wait;
    const milliseconds lateWindow;
    int32_t cardCount = 0;
    // The cards that are queried and used: all of them, unless the count is absurd.
    int32_t listedCards = 0;
    CallTimes getNumCards, queryCardInfo, subscribe, unsubscribe;

    bool countIsAbsurd() const { return cardCount > driver::kMostListedCards; }

    // One query, asked as the window asks it, with guards around the name buffer.
    struct Query {
        int32_t result = 0;
        uint32_t deviceId = 0;
        uint32_t nameSize = kNameCapacity;
        uint32_t error = kErrorSentinel;
        std::optional<std::ptrdiff_t> strayWrite;
        std::optional<uint32_t> nulInsideName; // the first NUL before the name's reported end
        bool nulAtEnd = false;                 // at byte nameSize - 1
    };
    std::vector<Query> queries;

    Query query(int32_t card, uint32_t deviceId) {
        Query q;
        q.deviceId = deviceId;
        GuardedBuffer name(kNameCapacity);
        SetLastError(kErrorSentinel);
        step("QueryCardInfo(card=" + std::to_string(card) + ")");
        q.result = timed(queryCardInfo, [&] {
            return Driver().QueryCardInfo(card, &q.deviceId, nullptr, &q.nameSize,
                                          reinterpret_cast<char *>(name.data()));
        });
        q.error = GetLastError();
        q.strayWrite = name.firstStrayWrite();
        if (q.result != 0 && q.nameSize > 0 && q.nameSize <= kNameCapacity) {
            const std::vector<uint8_t> bytes = name.snapshot();
            const auto end = bytes.begin() + (q.nameSize - 1);
            if (const auto nul = std::find(bytes.begin(), end, 0); nul != end)
                q.nulInsideName = static_cast<uint32_t>(nul - bytes.begin());
            q.nulAtEnd = *end == 0;
        }
        return q;
    }

    void start() {
        step("GetNumCards()");
        cardCount = timed(getNumCards, [] { return Driver().GetNumCards(); });
        listedCards = std::clamp(cardCount, 0, driver::kMostListedCards);
        for (int32_t card = 0; card < listedCards; ++card)
            queries.push_back(query(card, 0));
    }

    int32_t callSubscribe(int32_t card, HWND window, uint32_t context, uint32_t ppis, uint8_t *data,
                          const std::string &what = {}) {
        step("IRQMsgSubscribeData(card=" + std::to_string(card) +
             ", ppiCount=" + std::to_string(ppis) + ")" + what);
        return timed(subscribe, [&] {
            return Driver().IRQMsgSubscribeData(card, window, AM_GotIRQ, context, ppis, data);
        });
    }

    int32_t callUnsubscribe(int32_t card, HWND window, const std::string &what) {
        step("IRQMsgUnsubscribe(card=" + std::to_string(card) + ") " + what);
        return timed(unsubscribe, [&] { return Driver().IRQMsgUnsubscribe(card, window); });
    }

    // Subscribes a new window of the probe; the result is in `subscribed` and `refusal`.
    Subscription &subscribeTo(int32_t card, uint32_t ppis = 1) {
        Subscription &s = *subscriptions_.emplace_back(std::make_unique<Subscription>());
        s.card = card;
        s.ppis = ppis;
        s.window = &ProbeWindow::make();
        s.buffer = GuardedBuffer::keptForCapture(ppis);
        if (!s.buffer)
            throw std::bad_alloc();
        s.window->onMessage = [this, sp = &s](uint32_t message, uintptr_t wParam, intptr_t) {
            if (message != AM_GotIRQ) {
                sp->otherMessages.push_back(message);
                return;
            }
            if (wParam != sp->window->identity())
                sp->otherContexts.push_back(wParam);
            if (sp->endMarker && deliveredMarker_ >= sp->endMarker)
                sp->lateArrivals.push_back(Clock::now());
            else
                sp->arrivals.push_back(Clock::now());
        };
        SetLastError(kErrorSentinel);
        s.subscribed = callSubscribe(card, s.window->hwnd(), s.window->identity(), ppis,
                                     s.buffer->data()) != 0;
        if (!s.subscribed)
            s.refusal = GetLastError();
        return s;
    }

    // Ends a subscription; on success marks the moment. Returns the result; `error` gets the last
    // error of a refusal.
    bool unsubscribeFrom(Subscription &s, uint32_t *error = nullptr) {
        SetLastError(kErrorSentinel);
        const bool ended =
            callUnsubscribe(s.card, s.window->hwnd(),
                            "of a subscription with " + std::to_string(s.arrivals.size()) +
                                " notifications") != 0;
        if (!ended) {
            if (error)
                *error = GetLastError();
            return false;
        }
        s.endedAt = Clock::now();
        s.bytesAtEnd = s.buffer->snapshot();
        s.subscribed = false;
        s.endMarker = postMarker();
        return true;
    }

    // Posts a marker behind everything posted so far. Messages are delivered in the order they
    // were posted, so whatever reaches a window after the marker was posted after it.
    uint64_t postMarker() {
        const uint64_t marker = ++lastMarker_;
        while (!PostMessageA(marker_->hwnd(), kMarkerMessage, marker, 0)) {
            // A full queue: what is delivered meanwhile counts as posted before the marker.
            QCoreApplication::processEvents();
        }
        return marker;
    }

    // Runs the event loop until `done` or `wait` after now.
    bool waitFor(const std::function<bool()> &done, milliseconds within) {
        return RunUntil(done, Clock::now() + within);
    }

    // Ends every subscription still running, in the order made, results ignored, as the window
    // does when it closes.
    void endAll() {
        for (auto &s : subscriptions_) {
            if (s->subscribed) {
                callUnsubscribe(s->card, s->window->hwnd(), "at the end");
                s->subscribed = false;
            }
        }
    }

private:
    ProbeWindow *marker_ = nullptr;
    uint64_t lastMarker_ = 0;
    uint64_t deliveredMarker_ = 0;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
};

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
            refused.insert(cardKey(card), static_cast<qint64>(s.refusal));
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

// Why a check that needs notifications has none: the cards were silent, or what the library
// posted was not a notification as the window takes it.
std::string silentReason(const Lab &lab, const std::vector<Subscription *> &subscriptions) {
    for (const Subscription *s : subscriptions) {
        if (!s->otherMessages.empty())
            return "no notification 1177 came within " + waitText(lab) + ", but message " +
                   std::to_string(s->otherMessages.front()) +
                   " reached a subscribed window (see the notifications check)";
    }
    return "no card interrupted within " + waitText(lab);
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

// A query's writes outside its name buffer, as a failure.
void checkNameBuffer(Findings &findings, const std::string &which, const Lab::Query &q) {
    if (q.strayWrite)
        findings.fail(which + " wrote outside the name buffer (" +
                      StrayWriteText(*q.strayWrite, kNameCapacity) + ")");
}

void checkCards(Lab &lab) {
    Findings findings;
    findings.figures.insert("cards", lab.cardCount);
    if (lab.countIsAbsurd())
        findings.fail("GetNumCards gives " + std::to_string(lab.cardCount) +
                      ", an absurd count: no machine holds more than " +
                      std::to_string(driver::kMostListedCards) +
                      " cards, and the first that many are all that is queried or listed");
    QJsonObject failedQueries;
    qint64 failedCount = 0;
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        const Lab::Query &q = lab.queries[static_cast<size_t>(card)];
        const std::string name = cardName(card);
        checkNameBuffer(findings, name + ": QueryCardInfo", q);
        if (q.result == 0) {
            // The first few by card, so that a report line stays readable.
            if (++failedCount <= kMostCardsNamed)
                failedQueries.insert(cardKey(card), static_cast<qint64>(q.error));
            if (q.error == kErrorSentinel || q.error == ERROR_SUCCESS)
                findings.warn(name + ": QueryCardInfo failed without setting a last error");
            continue;
        }
        if (q.nameSize > kNameCapacity) {
            findings.fail(name + ": name size " + std::to_string(q.nameSize) +
                          " is above the buffer's 256");
        } else if (q.nulInsideName) {
            // The window shows the name's bytes up to its reported size, NULs and all.
            findings.fail(name + ": a NUL at byte " + std::to_string(*q.nulInsideName) +
                          " of a name of size " + std::to_string(q.nameSize) +
                          ": the window would show the bytes after it as part of the name");
        } else if (q.nameSize > 0 && !q.nulAtEnd) {
            findings.fail(name + ": no NUL at the end of the name (size " +
                          std::to_string(q.nameSize) + ")");
        }
        // The device ID is written if a query that starts from another value gives the same.
        const Lab::Query again = lab.query(card, kDeviceIdSentinel);
        if (again.result != 0 && again.deviceId == kDeviceIdSentinel && q.deviceId == 0)
            findings.fail(name + ": QueryCardInfo succeeds without writing the device ID");
    }
    if (!failedQueries.isEmpty())
        findings.figures.insert("failed_queries", failedQueries);
    if (failedCount > kMostCardsNamed)
        findings.figures.insert("failed_query_count", failedCount);
    for (const int32_t outside : {lab.listedCards, -1}) {
        const Lab::Query q = lab.query(outside, 0);
        const std::string which = "QueryCardInfo of card " + std::to_string(outside);
        checkNameBuffer(findings, which, q);
        if (q.result != 0 && !lab.countIsAbsurd())
            findings.warn(which + ", outside the cards, succeeds");
        else if (q.result == 0 && (q.error == kErrorSentinel || q.error == ERROR_SUCCESS))
            findings.warn(which + " fails without setting a last error");
    }
    findings.finish(std::to_string(lab.listedCards) +
                    " cards; every query stays within its buffer, names end in their one NUL, "
                    "IDs are set");
}

void checkRefusals(Lab &lab) {
    Findings findings;
    QJsonObject codes;
    // A refusal must set a nonzero last error: the window shows it as the reason.
    const auto refused = [&](const char *key, const std::string &call, bool result,
                             uint32_t error) {
        if (result)
            return false;
        if (error == kErrorSentinel)
            findings.fail(call + " is refused without setting the last error");
        else if (error == ERROR_SUCCESS)
            findings.fail(call + " is refused with last error 0");
        codes.insert(QLatin1String(key), static_cast<qint64>(error));
        return true;
    };
    // Refused subscriptions are watched until the end: nothing may reach their windows or
    // buffers.
    std::vector<Subscription *> refusedSubscriptions;
    const auto subscribeOutside = [&](const char *key, int32_t card, uint32_t ppis,
                                      const std::string &call, const std::string &acceptedWarning) {
        Subscription &s = lab.subscribeTo(card, ppis);
        if (refused(key, call, s.subscribed, s.refusal)) {
            refusedSubscriptions.push_back(&s);
        } else {
            if (!acceptedWarning.empty())
                findings.warn(acceptedWarning);
            lab.unsubscribeFrom(s);
        }
    };
    subscribeOutside("subscribe_card_below", -1, 1, "IRQMsgSubscribeData(card -1)",
                     "a subscription to card -1 is accepted");
    const int32_t beyond = lab.listedCards;
    subscribeOutside("subscribe_card_beyond", beyond, 1,
                     "IRQMsgSubscribeData(card " + std::to_string(beyond) + ")",
                     "a subscription to card " + std::to_string(beyond) +
                         ", outside the cards, is accepted");
    if (lab.listedCards > 0) {
        {
            // A window that was never subscribed.
            ProbeWindow &stranger = ProbeWindow::make();
            SetLastError(kErrorSentinel);
            const int32_t result =
                lab.callUnsubscribe(0, stranger.hwnd(), "of a window never subscribed");
            if (!refused("unsubscribe_never_subscribed",
                         "IRQMsgUnsubscribe of a window never subscribed", result != 0,
                         GetLastError()))
                findings.warn("IRQMsgUnsubscribe of a window never subscribed succeeds");
        }
        Subscription &once = lab.subscribeTo(0);
        if (!once.subscribed) {
            findings.warn("card 0 refuses a subscription of 1 PPI (error " +
                          std::to_string(once.refusal) + "), so unsubscribing twice is not tried");
        } else if (uint32_t error = 0; !lab.unsubscribeFrom(once, &error)) {
            findings.warn("card 0 refuses to end a subscription (error " + std::to_string(error) +
                          "), so unsubscribing twice is not tried");
        } else {
            SetLastError(kErrorSentinel);
            const int32_t again =
                lab.callUnsubscribe(0, once.window->hwnd(), "of an ended subscription");
            if (!refused("unsubscribe_twice", "IRQMsgUnsubscribe of an ended subscription",
                         again != 0, GetLastError()))
                findings.warn("a second IRQMsgUnsubscribe of one subscription succeeds");
        }
        // A handle that named a window once and names none now.
        HWND destroyed = nullptr;
        {
            struct Gone : platform::MessageReceiver {
                intptr_t receiveMessage(uint32_t, uintptr_t, intptr_t) override { return 0; }
            } gone;
            destroyed = gone.hwnd();
        }
        GuardedBuffer *orphan = GuardedBuffer::keptForCapture(1);
        SetLastError(kErrorSentinel);
        const int32_t accepted = lab.callSubscribe(0, destroyed, 0xFFFFFFF0u, 1, orphan->data(),
                                                   " of a handle that names no window");
        const uint32_t error = GetLastError();
        if (accepted) {
            findings.warn("a subscription of a handle that names no window is accepted");
            lab.callUnsubscribe(0, destroyed, "of a handle that names no window");
        } else {
            refused("subscribe_no_window", "IRQMsgSubscribeData of a handle that names no window",
                    false, error);
        }
        // More PPIs than a card is likely to have: a library may take them or refuse.
        subscribeOutside("subscribe_100000_ppis", 0, 100000,
                         "IRQMsgSubscribeData(card 0, 100000 PPIs)", "");
    }
    lab.endAll();
    const std::vector<std::vector<uint8_t>> before = [&] {
        std::vector<std::vector<uint8_t>> bytes;
        for (const Subscription *s : refusedSubscriptions)
            bytes.push_back(s->buffer->snapshot());
        return bytes;
    }();
    step("watching refused subscriptions");
    RunFor(clampDuration(lab.wait / 4, milliseconds(200), milliseconds(1000)));
    for (size_t i = 0; i < refusedSubscriptions.size(); ++i) {
        const Subscription &s = *refusedSubscriptions[i];
        const std::string which = "a refused subscription to card " + std::to_string(s.card);
        if (!s.arrivals.empty() || !s.otherMessages.empty())
            findings.fail(which + " was posted to afterwards");
        if (s.buffer->snapshot() != before[i] || s.buffer->firstStrayWrite())
            findings.fail(which + " had its buffer written afterwards");
    }
    findings.figures.insert("refusals", codes);
    findings.finish(std::to_string(codes.size()) +
                    " refused calls, each with a last error of its own; nothing reached a "
                    "refused subscription");
}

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

void checkUnsubscribe(Lab &lab) {
    Findings findings;
    // A few notifications, so that the card is surely busy when its subscription ends.
    const std::vector<Subscription *> active = interruptingSubscriptions(lab, findings, 3);
    if (active.empty())
        return;
    std::vector<Subscription *> ended;
    for (Subscription *s : active) {
        uint32_t error = 0;
        if (lab.unsubscribeFrom(*s, &error))
            ended.push_back(s);
        else
            findings.fail(cardName(s->card) + ": IRQMsgUnsubscribe is refused (error " +
                          std::to_string(error) + ")");
    }
    const milliseconds quiet = lateWatch(lab, active);
    step("watching ended subscriptions for " + msText(quiet));
    RunFor(quiet);
    QJsonObject late;
    for (const Subscription *s : ended) {
        const std::string name = cardName(s->card);
        if (!s->lateArrivals.empty()) {
            late.insert(cardKey(s->card), static_cast<qint64>(s->lateArrivals.size()));
            findings.fail(lateText(*s, quiet));
        }
        if (s->buffer->snapshot() != s->bytesAtEnd)
            findings.warn(name + ": the buffer was written after IRQMsgUnsubscribe returned");
    }
    if (!late.isEmpty())
        findings.figures.insert("late_notifications", late);
    findings.figures.insert("watched_ms", static_cast<qint64>(quiet.count()));
    findings.finish(
        std::to_string(ended.size()) +
        " subscriptions ended while interrupting; nothing was posted or written in the " +
        msText(quiet) + " watched after IRQMsgUnsubscribe returned");
}

void checkFullQueue(Lab &lab) {
    Findings findings;
    const std::vector<Subscription *> active = interruptingSubscriptions(lab, findings, 2);
    if (active.empty())
        return;
    // Fills the queue with messages of the probe's own and then does not drain it for a while.
    ProbeWindow &filler = ProbeWindow::make();
    size_t fillDelivered = 0;
    filler.onMessage = [&](uint32_t, uintptr_t, intptr_t) { ++fillDelivered; };
    step("filling the message queue");
    size_t filled = 0;
    while (filled <= QUORVEL_MESSAGE_QUEUE_LIMIT && PostMessageA(filler.hwnd(), kFillMessage, 0, 0))
        ++filled;
    if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) {
        findings.fail("the message queue did not fill (last error " +
                      std::to_string(GetLastError()) + ")");
        findings.finish("");
        return;
    }
    std::vector<std::vector<uint8_t>> bytes;
    for (const Subscription *s : active)
        bytes.push_back(s->buffer->snapshot());
    // Per card: captures seen while the queue was full, each a post that the queue refused.
    std::vector<size_t> captures(active.size(), 0);
    const auto capturesWhileFull = [&] {
        return std::accumulate(captures.begin(), captures.end(), size_t{0});
    };
    const auto minimumHold =
        clampDuration(std::chrono::duration_cast<milliseconds>(2 * largestGap(active, lab.wait)),
                      milliseconds(30), lab.wait / 2);
    const auto fullSince = Clock::now();
    step("holding the message queue full");
    while (Clock::now() - fullSince < lab.wait / 2 &&
           (Clock::now() - fullSince < minimumHold || capturesWhileFull() == 0)) {
        std::this_thread::sleep_for(milliseconds(1));
        for (size_t i = 0; i < active.size(); ++i) {
            std::vector<uint8_t> now = active[i]->buffer->snapshot();
            if (now != bytes[i]) {
                ++captures[i];
                bytes[i] = std::move(now);
            }
        }
    }
    // The library's calls while its posts are refused.
    CallTimes whileFull;
    const int32_t card = active.front()->card;
    timed(whileFull, [&] { return lab.query(card, 0).result; });
    Subscription *extra = timed(whileFull, [&] { return &lab.subscribeTo(card); });
    if (extra->subscribed) {
        // Without a marker: posting one now would have to drain the queue.
        extra->subscribed = !timed(whileFull, [&] {
            return lab.callUnsubscribe(card, extra->window->hwnd(), "while the queue is full");
        });
    }
    const bool stillFull = !PostMessageA(filler.hwnd(), kFillMessage, 0, 0);
    if (!stillFull)
        ++filled;
    const auto heldFor = Clock::now() - fullSince;
    if (whileFull.max() > kSlowCall)
        findings.warn("a call took " + std::to_string(static_cast<int>(inMs(whileFull.max()))) +
                      " ms while the queue was full");

    step("draining the queue, waiting for notifications to resume");
    const auto drainStart = Clock::now();
    std::vector<size_t> seenAfterFill(active.size(), 0);
    // A notification counts as resumed once it comes after the last message of the probe's own.
    for (size_t i = 0; i < active.size(); ++i) {
        Subscription *s = active[i];
        auto previous = s->window->onMessage;
        s->window->onMessage = [&, i, previous](uint32_t message, uintptr_t w, intptr_t l) {
            previous(message, w, l);
            if (message == AM_GotIRQ && fillDelivered >= filled)
                ++seenAfterFill[i];
        };
    }
    // A card that captured while its posts were refused owes a notification; one that did not
    // (it stopped interrupting) owes none.
    const auto owedAndMissing = [&](size_t i) { return captures[i] > 0 && seenAfterFill[i] == 0; };
    lab.waitFor(
        [&] {
            for (size_t i = 0; i < active.size(); ++i)
                if (owedAndMissing(i))
                    return false;
            return true;
        },
        lab.wait);
    for (size_t i = 0; i < active.size(); ++i) {
        if (owedAndMissing(i))
            findings.fail(cardName(active[i]->card) +
                          ": no notification came after the queue drained");
    }
    findings.figures.insert("held_full_ms", static_cast<qint64>(inMs(heldFor)));
    findings.figures.insert("captures_while_full", static_cast<qint64>(capturesWhileFull()));
    findings.figures.insert("resumed_within_ms",
                            static_cast<qint64>(inMs(Clock::now() - drainStart)));
    findings.figures.insert("calls_while_full", whileFull.figures());
    if (capturesWhileFull() == 0) {
        findings.skip("no capture was seen while the queue was full");
        return;
    }
    findings.finish("posts refused with 1816 for " +
                    std::to_string(static_cast<int>(inMs(heldFor))) +
                    " ms; the library kept working, its calls returned promptly and notifications "
                    "resumed");
}

void checkChurn(Lab &lab) {
    Findings findings;
    // One subscription per card stays, so that interrupts flow while others come and go.
    const std::vector<Subscription *> active = interruptingSubscriptions(lab, findings, 1);
    if (active.empty())
        return;
    const auto duration = clampDuration(lab.wait / 2, milliseconds(100), milliseconds(1000));
    const auto until = Clock::now() + duration;
    std::vector<Subscription *> churned;
    size_t refusedSubscribes = 0, refusedUnsubscribes = 0, rounds = 0;
    step("subscribing and unsubscribing over and over");
    constexpr size_t kMostRounds = 5000;
    while (Clock::now() < until && rounds < kMostRounds) {
        Subscription *s = &lab.subscribeTo(active[rounds % active.size()]->card);
        ++rounds;
        if (!s->subscribed) {
            ++refusedSubscribes;
            continue;
        }
        // Every other one lives across a turn of the event loop.
        if (rounds % 2 == 0)
            QCoreApplication::processEvents();
        if (lab.unsubscribeFrom(*s))
            churned.push_back(s);
        else
            ++refusedUnsubscribes;
        QCoreApplication::processEvents();
    }
    const milliseconds quiet = lateWatch(lab, active);
    step("watching the ended subscriptions for " + msText(quiet));
    RunFor(quiet);
    size_t late = 0;
    for (const Subscription *s : churned) {
        if (!s->lateArrivals.empty()) {
            if (late++ == 0)
                findings.fail(lateText(*s, quiet));
        }
    }
    if (refusedSubscribes)
        findings.warn(std::to_string(refusedSubscribes) + " of " + std::to_string(rounds) +
                      " subscriptions were refused");
    if (refusedUnsubscribes)
        findings.warn(std::to_string(refusedUnsubscribes) + " unsubscriptions were refused");
    findings.figures.insert("rounds", static_cast<qint64>(rounds));
    findings.figures.insert("late_notifications", static_cast<qint64>(late));
    findings.figures.insert("duration_ms", static_cast<qint64>(duration.count()));
    findings.figures.insert("watched_ms", static_cast<qint64>(quiet.count()));
    findings.finish(std::to_string(rounds) + " subscriptions made and ended on " +
                    std::to_string(active.size()) +
                    " interrupting cards; nothing posted to an ended one in the " + msText(quiet) +
                    " watched after the last");
}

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
            card.insert("gap_median_ms", gaps[gaps.size() / 2]);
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
    findings.figures.insert("subscriptions", static_cast<qint64>(subscriptions.size()));
    findings.finish(std::to_string(subscriptions.size()) +
                    " subscriptions made and ended; the library unloaded promptly at exit");
}

struct CheckEntry {
    const char *name;
    const char *what;
    void (*run)(Lab &);
    bool needsCards;   // skipped when the library has none
    bool judgesUnload; // the process's end after the verdict is part of it
};

constexpr CheckEntry kChecks[] = {
    {"cards", "card count and queries", checkCards, false, false},
    {"refusals", "refused calls set the last error", checkRefusals, false, false},
    {"notifications", "1177 to the subscribed window, within the buffer", checkNotifications, true,
     false},
    {"two-subscriptions", "two subscriptions to one card", checkTwoSubscriptions, true, false},
    {"unsubscribe", "nothing after a granted unsubscribe", checkUnsubscribe, true, false},
    {"full-queue", "posts refused with 1816", checkFullQueue, true, false},
    {"churn", "subscribing and unsubscribing over and over", checkChurn, true, false},
    {"call-times", "how long each call takes", checkCallTimes, false, false},
    {"notification-rate", "notifications per second and their gaps", checkNotificationRate, true,
     false},
    {"unload", "the library's unload at exit", checkUnload, false, true},
};

const CheckEntry *findCheck(const QString &name) {
    const auto *check = std::find_if(std::begin(kChecks), std::end(kChecks),
                                     [&](const CheckEntry &c) { return name == c.name; });
    return check == std::end(kChecks) ? nullptr : check;
}

// --- The parent: each check in a child process, bounded in time. ---

struct CheckOutcome {
    QString name;
    QString verdict;
    QString reason;
    QJsonObject figures;
};

// Counts and codes in full, durations as measured.
QString figureText(double value) {
    return value == std::floor(value) && std::abs(value) < 1e15 ? QString::number(qint64(value))
                                                                : QString::number(value);
}

// "a=1 b.c=2": the figures on one line.
void flattenFigures(const QJsonObject &object, const QString &prefix, QStringList &out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = prefix.isEmpty() ? it.key() : prefix + '.' + it.key();
        if (it->isObject()) {
            flattenFigures(it->toObject(), key, out);
        } else if (it->isArray()) {
            QStringList items;
            for (const auto &item : it->toArray())
                items << figureText(item.toDouble());
            out << key + '=' + items.join('/');
        } else if (it->isDouble()) {
            out << key + '=' + figureText(it->toDouble());
        } else {
            out << key + '=' + it->toString();
        }
    }
}

std::string outcomeLine(const CheckOutcome &outcome, bool json) {
    if (json) {
        return JsonText({{"check", outcome.name},
                         {"verdict", outcome.verdict},
                         {"reason", outcome.reason},
                         {"figures", outcome.figures}});
    }
    QStringList figures;
    flattenFigures(outcome.figures, {}, figures);
    QString line = QStringLiteral("%1 %2 %3")
                       .arg(outcome.verdict, outcome.name.leftJustified(17), outcome.reason);
    if (!figures.isEmpty())
        line += QStringLiteral(" [") + figures.join(' ') + ']';
    return line.toStdString();
}

// How long a check may take: its waits are bounded by a few times the card wait and the late
// window.
milliseconds checkLimit(const CheckTimes &times) {
    return 3 * times.wait + 2 * times.lateWindow + milliseconds(5000);
}

// How long the process may take to end once its verdict is out: the end of its subscriptions
// and the library's unload, as the window's close.
constexpr milliseconds kUnloadLimit{2000};

QString secondsText(milliseconds duration) {
    return QString::number(double(duration.count()) / 1000, 'f', 3);
}

// A key that only this parent and its one child know.
std::string freshKey() {
    std::random_device random;
    std::string key;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        key += part;
    }
    return key;
}

// The processes whose parent is this one, read from /proc.
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...", the name being any text.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == self)
            children.push_back(pid);
    }
    return children;
}

// Ends whatever a check's process left behind: its process group, and the processes that left
// the group, which come to this process as their subreaper when their parents end.
void endLeftovers(pid_t group) {
    if (group > 0)
        kill(-group, SIGKILL);
    for (int round = 0; round < 100; ++round) {
        const std::vector<pid_t> children = childProcesses();
        if (children.empty())
            return;
        for (const pid_t child : children) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
        }
        for (const pid_t child : children)
            waitpid(child, nullptr, 0);
    }
}

// The simulated library's trace of each check, gathered into the one file that was asked for.
class CheckTraces {
public:
    CheckTraces() : path_(qEnvironmentVariable("QUORVEL_SIM_TRACE")) {
        if (!path_.isEmpty())
            QFile(path_).open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    // The environment of the next check's process: a trace file of its own.
    QProcessEnvironment environmentFor() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!path_.isEmpty() && own_.isValid())
            environment.insert(QStringLiteral("QUORVEL_SIM_TRACE"),
                               own_.filePath(QStringLiteral("check.trace")));
        return environment;
    }
    // Adds the check's trace behind a line that names it.
    void keep(const QString &name) {
        if (path_.isEmpty() || !own_.isValid())
            return;
        QFile part(own_.filePath(QStringLiteral("check.trace")));
        QFile whole(path_);
        if (!whole.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        whole.write("== check " + name.toUtf8() + " ==\n");
        if (part.open(QIODevice::ReadOnly))
            whole.write(part.readAll());
        part.remove();
    }

private:
    QString path_;
    QTemporaryDir own_;
};

// A line of the check's report channel that the probe did not write, as a reason shows it.
QString foreignText(const QByteArray &line) {
    QString text;
    for (const char c : line.left(60))
        text += c >= 0x20 && c < 0x7F ? QChar::fromLatin1(c) : QChar('?');
    return text;
}

void addFailure(CheckOutcome &outcome, const QString &reason) {
    if (outcome.verdict == QLatin1String("FAIL")) {
        outcome.reason = reason + QStringLiteral("; ") + outcome.reason;
    } else {
        outcome.verdict = QStringLiteral("FAIL");
        outcome.reason = reason;
    }
}

QString endText(const QProcess &child) {
    if (child.exitStatus() == QProcess::CrashExit)
        return QStringLiteral("the process died of signal %1 (%2)")
            .arg(child.exitCode())
            .arg(QString::fromLocal8Bit(strsignal(child.exitCode())));
    return QStringLiteral("the process ended with status %1").arg(child.exitCode());
}

// Runs one check in a process of its own. None when the library cannot be loaded: `loadError`
// says why.
std::optional<CheckOutcome> runCheck(const CheckEntry &check, const CheckTimes &times,
                                     CheckTraces &traces, std::string &loadError) {
    const QString name = QString::fromLatin1(check.name);
    const milliseconds limit = checkLimit(times);
    const std::string key = freshKey();
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setProcessEnvironment(traces.environmentFor());
    // A group of its own, so that whatever it starts can be ended with it.
    child.setChildProcessModifier([] { setpgid(0, 0); });
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--run-check"), name, QStringLiteral("--seconds"),
                 secondsText(times.wait), QStringLiteral("--late-window"),
                 secondsText(times.lateWindow)});
    if (!child.waitForStarted(10000)) {
        loadError = "cannot start a check process: " + child.errorString().toStdString();
        return std::nullopt;
    }
    const pid_t group = static_cast<pid_t>(child.processId());
    child.write(QByteArray::fromStdString(key + '\n'));
    child.closeWriteChannel();

    CheckOutcome outcome{name, {}, {}, {}};
    QString lastStep;
    QByteArray pending;
    std::optional<std::string> childLoadError;
    bool done = false;
    qsizetype foreignLines = 0;
    QByteArray firstForeign;
    std::optional<Clock::time_point> unloadStart;
    const QByteArray prefix = QByteArray::fromStdString(key) + ' ';
    const auto takeLines = [&] {
        pending += child.readAllStandardOutput();
        qsizetype start = 0;
        for (qsizetype end; (end = pending.indexOf('\n', start)) >= 0; start = end + 1) {
            const QByteArray line = pending.sliced(start, end - start);
            if (!line.startsWith(prefix)) {
                if (foreignLines++ == 0)
                    firstForeign = line;
                continue;
            }
            const QByteArray body = line.mid(prefix.size());
            const qsizetype blank = body.indexOf(' ');
            const QByteArray kind = body.left(blank);
            const QByteArray text = blank < 0 ? QByteArray() : body.mid(blank + 1);
            if (kind == "step") {
                lastStep = QString::fromUtf8(text);
                if (done && !unloadStart)
                    unloadStart = Clock::now();
            } else if (kind == "load") {
                childLoadError = text.toStdString();
            } else if (kind == "result" && !done) {
                const QJsonObject result = QJsonDocument::fromJson(text).object();
                outcome.verdict = result.value("verdict").toString();
                outcome.reason = result.value("reason").toString();
                outcome.figures = result.value("figures").toObject();
                done = true;
            }
        }
        pending.remove(0, start);
    };
    // Until the verdict, then until the process has ended or overstayed its unload.
    const auto verdictDeadline = Clock::now() + limit;
    std::optional<Clock::time_point> endDeadline;
    for (;;) {
        takeLines();
        if (childLoadError)
            break;
        if (done && !endDeadline)
            endDeadline = Clock::now() + kUnloadLimit;
        const auto deadline = endDeadline.value_or(verdictDeadline);
        if (child.state() == QProcess::NotRunning) {
            takeLines();
            break;
        }
        if (Clock::now() >= deadline)
            break;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        const int slice = static_cast<int>(std::clamp<long long>(left.count(), 1, 100));
        if (!child.waitForReadyRead(slice))
            child.waitForFinished(std::min(slice, 10));
    }
    const bool ended = child.state() == QProcess::NotRunning;
    const auto endedAt = Clock::now();
    const QString during =
        lastStep.isEmpty() ? QString() : QStringLiteral(" during %1").arg(lastStep);
    kill(-group, SIGKILL);
    child.waitForFinished(5000);
    endLeftovers(group);
    traces.keep(name);
    if (childLoadError) {
        loadError = *childLoadError;
        return std::nullopt;
    }

    if (!done) {
        outcome.verdict = QStringLiteral("FAIL");
        outcome.reason = ended ? endText(child) + during
                               : QStringLiteral("no verdict within %1 s: hung%2")
                                     .arg(double(limit.count()) / 1000)
                                     .arg(during);
    } else if (check.judgesUnload) {
        if (!ended)
            addFailure(outcome, QStringLiteral("the process did not end within %1 s of its "
                                               "verdict: hung%2")
                                    .arg(double(kUnloadLimit.count()) / 1000)
                                    .arg(during));
        else if (child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0)
            addFailure(outcome, endText(child) + during);
        else if (unloadStart)
            outcome.figures.insert("unload_ms", inMs(endedAt - *unloadStart));
    }
    if (foreignLines)
        addFailure(outcome,
                   QStringLiteral("%1 %2 that the probe did not write reached the check's report "
                                  "channel (\"%3\"): the library writes to descriptors it does "
                                  "not own")
                       .arg(foreignLines)
                       .arg(foreignLines == 1 ? "line" : "lines")
                       .arg(foreignText(firstForeign)));
    return outcome;
}

} // namespace

QStringList CheckNames() {
    QStringList names;
    for (const CheckEntry &check : kChecks)
        names << QString::fromLatin1(check.name);
    return names;
}

int RunCheckChild(const QString &name, const CheckTimes &times) {
    // The key comes first, before the library is loaded, and never through the environment.
    char keyBytes[65] = {};
    size_t keyLength = 0;
    while (keyLength < sizeof keyBytes - 1 && read(STDIN_FILENO, keyBytes + keyLength, 1) == 1 &&
           keyBytes[keyLength] != '\n')
        ++keyLength;
    reportKey.assign(keyBytes, keyLength);
    if (const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC); nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        close(nothing);
    }
    // Standard output becomes the report's channel alone; what the library prints goes to
    // standard error.
    reportFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const CheckEntry *check = findCheck(name);
    if (!check || reportKey.empty())
        return kExitTrouble;
    std::string error;
    step("loading libMIRDAX.so");
    if (!LoadDriver(error)) {
        report("load", error);
        return kExitTrouble;
    }
    Lab lab(times);
    lab.start();
    if (lab.countIsAbsurd() && check->run != checkCards) {
        Findings().skip("GetNumCards gives " + std::to_string(lab.cardCount) +
                        ", more cards than any machine holds (see the cards check)");
    } else if (lab.cardCount <= 0 && check->needsCards) {
        Findings().skip("no cards");
    } else {
        check->run(lab);
    }
    // The verdict is out; what follows is the window's shutdown: the end of every subscription,
    // results ignored, then the library's unload as the process ends.
    lab.endAll();
    step("unloading the library as the process ends");
    return kExitSuccess;
}

int RunChecks(const QStringList &names, const CheckTimes &times, bool json) {
    // Processes that a library starts and orphans come to the probe, which ends them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    CheckTraces traces;
    std::map<QString, int> tally;
    int failed = 0;
    for (const QString &name : names) {
        std::string loadError;
        const std::optional<CheckOutcome> outcome =
            runCheck(*findCheck(name), times, traces, loadError);
        if (!outcome) {
            PrintError(loadError);
            return kExitTrouble;
        }
        ++tally[outcome->verdict];
        if (outcome->verdict == QLatin1String("FAIL"))
            ++failed;
        if (!PrintLine(outcomeLine(*outcome, json)))
            return kExitFailure;
    }
    const auto count = [&](const char *verdict) { return tally[QString::fromLatin1(verdict)]; };
    if (json) {
        PrintLine(JsonText({{"summary", QJsonObject{{"checks", static_cast<qint64>(names.size())},
                                                    {"PASS", count("PASS")},
                                                    {"FAIL", count("FAIL")},
                                                    {"WARN", count("WARN")},
                                                    {"SKIP", count("SKIP")}}}}));
    } else {
        PrintLine(QStringLiteral("%1 %2: %3 PASS, %4 FAIL, %5 WARN, %6 SKIP")
                      .arg(names.size())
                      .arg(names.size() == 1 ? "check" : "checks")
                      .arg(count("PASS"))
                      .arg(count("FAIL"))
                      .arg(count("WARN"))
                      .arg(count("SKIP"))
                      .toStdString());
    }
    return failed ? kExitFailure : kExitSuccess;
}

} // namespace quorvel::probe
