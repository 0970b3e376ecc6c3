#pragma once

// The lab of a check's process: the library loaded afresh, the cards as the window saw them at
// start, the subscriptions a check makes and what reached them, and the report to the parent.
// Each check is one file in checks/ that registers its entry here.

#include "percentile.h"
#include "probe_support.h"
#include "process_state.h"

#include "card_listing.h"
#include "check_command.h"
#include "quorvel_messages.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvel::probe::lab {

using std::chrono::milliseconds;

constexpr uint32_t kNameCapacity = driver::kCardNameCapacity;
// The most cards a figure names one by one.
constexpr qint64 kMostCardsNamed = 16;
// Set as the device ID before a query, to see whether a successful query writes it.
constexpr uint32_t kDeviceIdSentinel = 0x5A5A5A5A;
// A call that runs longer freezes the window noticeably.
constexpr milliseconds kSlowCall{100};
// The probe's own messages: markers that order its checks among the library's posts, and the
// filling of the queue. Neither is 1177.
constexpr uint32_t kMarkerMessage = 0x8001;
constexpr uint32_t kFillMessage = 0x8002;

inline double inMs(Clock::duration duration) {
    return std::round(std::chrono::duration<double, std::milli>(duration).count() * 1000) / 1000;
}

template <typename T> T clampDuration(T value, T low, T high) {
    return std::max(low, std::min(value, high));
}

// The channel to the parent: a descriptor of the check's own, and the key in front of each line.
void openReportChannel(int descriptor, std::string key);
// One line to the parent: its kind, then its text.
void report(const std::string &kind, const std::string &text);
// What the parent names if the check never finishes: the call or phase it was in.
void step(const std::string &what);

// The rules of the contract, numbered as docs/driver-library.md numbers them ("The rules the
// probe checks"); each check counts how often it put one to the test.
enum class Rule {
    CardCount = 1,     // GetNumCards gives a count no machine exceeds
    CardQuery,         // a query fills the name and ID within their buffers
    RefusalError,      // a refusal returns 0 and sets a last error of its own
    BufferBounds,      // a capture writes only within 3 bytes per PPI
    Notification,      // each capture is posted as 1177 to the subscription's own window
    AfterUnsubscribe,  // nothing written or posted once an unsubscribe returned
    AfterRefusal,      // nothing written or posted for a refused subscription
    RightSubscription, // an unsubscribe ends that subscription and no other
    FullQueue,         // a refused post (1816) is survived and made good
    PromptCall,        // every call returns promptly
    ProcessKept,       // signals, environment, threads and descriptors of the process kept
    PromptUnload,      // the unload at exit ends promptly
};
void Exercise(Rule rule, qint64 times = 1);
// The counts so far, as a JSON object rule number -> times, on a line of its own to the parent.
void ReportRules();

// The plan's dice: every choice a check makes is drawn from the run's seed, so that the same
// seed against the same library makes the same plan.
class Dice {
public:
    explicit Dice(uint64_t seed) : engine_(seed) {}
    // A number from 0 to `count` - 1.
    uint64_t below(uint64_t count) { return count ? engine_() % count : 0; }
    // A number from `low` to `high`.
    uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
    double unit() { return double(engine_() >> 11) / double(uint64_t{1} << 53); }
    bool chance(double probability) { return unit() < probability; }
    template <typename T> void shuffle(std::vector<T> &items) {
        for (size_t i = items.size(); i > 1; --i)
            std::swap(items[i - 1], items[below(i)]);
    }

private:
    std::mt19937_64 engine_;
};

// The most PPIs the plans ask for: 3 bytes each, written at every interrupt.
constexpr uint32_t kMostPlannedPpis = 65536;
// The cards whose subscriptions the plans vary; beyond them a card gets the plain subscription.
constexpr int32_t kMostCardsExplored = 16;

// The PPI counts a plan asks a card for, in a drawn order: 0, 1, 2, a small odd count, an odd
// count above 16 and a large one.
std::vector<uint32_t> DrawPpiCounts(Dice &dice);

// Faults of the library's surroundings, met by its posts of 1177 from its own threads: a post
// held inside PostMessageA for a while, which widens the window of a race as a watchpoint does,
// and one post refused as a full queue refuses it.
struct PostFaults {
    double stallChance = 0;
    milliseconds stall{0};
    uint64_t refuseAt = 0; // the number of the post refused with 1816, counted from 1; 0: none
};

// Turns the faults on for posts from threads other than this one, the user-interface thread.
void TurnOnPostFaults(const PostFaults &faults, uint64_t seed);
// Holds the next post to `window` inside PostMessageA until ReleaseHeldPost, or for `most` if
// nobody releases it (a library that posts under the lock that the next call waits for).
void HoldNextPostTo(HWND window, milliseconds most);
// True while a post to that window is held.
bool PostIsHeld();
void ReleaseHeldPost();
void TurnOffPostFaults();
// How many posts were held, and whether the refusal came.
uint64_t StalledPosts();
bool PostWasRefused();

// A refusal's last error as a figure: the code, or kLeftUnset where the probe's sentinel stayed.
QJsonValue ErrorFigure(uint32_t error);

// The findings of a check: the first failure, else the first warning, gives its reason; every
// finding goes to the parent on a line of its own.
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
            reason = fails_.front();
        } else if (!warns_.empty()) {
            verdict = Verdict::Warn;
            reason = warns_.front();
        }
        for (const std::string &text : fails_)
            sendFinding(Verdict::Fail, text);
        for (const std::string &text : warns_)
            sendFinding(Verdict::Warn, text);
        send(verdict, reason);
    }
    void skip(const std::string &reason) { send(Verdict::Skip, reason); }
    bool failed() const { return !fails_.empty(); }

private:
    static void sendFinding(Verdict severity, const std::string &text) {
        report("finding", JsonText({{"severity", VerdictName(severity)},
                                    {"text", QString::fromStdString(text)}}));
    }
    void send(Verdict verdict, const std::string &reason) {
        report("result", JsonText({{"verdict", VerdictName(verdict)},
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
        return {{"calls", static_cast<qint64>(sorted.size())},
                {"median_ms", inMs(Percentile(sorted, 50))},
                {"p99_ms", inMs(Percentile(sorted, 99))},
                {"max_ms", inMs(sorted.back())}};
    }

private:
    std::vector<Clock::duration> durations_;
};

template <typename Call> auto timed(CallTimes &times, Call &&call) {
    Exercise(Rule::PromptCall);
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
    // The first write outside the buffer, found at a notification or at the end, and the number
    // of notifications seen by then.
    std::optional<std::ptrdiff_t> strayWrite;
    size_t strayAtNotification = 0;
    // The notifications at which the buffer differed from what the previous one showed.
    size_t changedNotifications = 0;
    std::vector<uint8_t> lastSeen;
    std::string what() const {
        return "card " + std::to_string(card) + ", " + std::to_string(ppis) +
               (ppis == 1 ? " PPI" : " PPIs");
    }
};

inline std::string cardName(int32_t card) {
    return "card " + std::to_string(card);
}

// A card's key among the figures.
inline QString cardKey(int32_t card) {
    return QStringLiteral("card%1").arg(card);
}

// The state of the check: the cards as the window saw them at start, and the subscriptions.
// Every call into the library goes through it, so each is timed and named as the step it is.
class Lab {
public:
    // `driver` is the loaded library's table, which outlives the lab.
    Lab(const driver::DriverFunctions &driver, const CheckTimes &times, uint64_t checkSeed)
        : wait(times.wait), lateWindow(times.lateWindow),
          finalWatch(times.lateWindowGiven ? times.lateWindow
                                           : std::max(times.lateWindow, kFinalWatch)),
          dice(checkSeed), seed(times.seed.value_or(0)), driver_(driver) {
        marker_ = &ProbeWindow::make();
        // Only the probe's own markers count: they carry a key that the library cannot know and
        // come in order, so that a library posting the marker's number itself moves nothing.
        markerKey_ = static_cast<intptr_t>(std::random_device()() | 1u);
        marker_->onMessage = [this](uint32_t message, uintptr_t wParam, intptr_t lParam) {
            if (message == kMarkerMessage && lParam == markerKey_ && wParam == deliveredMarker_ + 1)
                deliveredMarker_ = wParam;
            else
                ++foreignMessages_;
        };
    }

    const milliseconds wait;
    const milliseconds lateWindow;
    // The last watch of a run for late posts: longer, for a library that posts seconds late.
    static constexpr milliseconds kFinalWatch{5000};
    const milliseconds finalWatch;
    Dice dice;
    // The run's seed, which replays it.
    const uint64_t seed;
    // The process as it was before the library was loaded.
    ProcessState beforeLoad;
    // A plan to run in place of a drawn one: its steps as the check printed them.
    std::vector<std::string> givenPlan;
    int32_t cardCount = 0;
    // The cards that are queried and used: all of them, unless the count is absurd.
    int32_t listedCards = 0;
    CallTimes getNumCards, queryCardInfo, subscribe, unsubscribe;

    bool countIsAbsurd() const { return cardCount > driver::kMostListedCards; }

    // One query, asked as the window asks it, with guards around the name buffer.
    struct Query : driver::CardQuery {
        std::optional<std::ptrdiff_t> strayWrite;
        // A guarded query's writes beside the device ID and the name size.
        std::optional<std::ptrdiff_t> strayDeviceId, strayNameSize;
        std::optional<uint32_t> nulInsideName; // the first NUL before the name's reported end
        bool nulAtEnd = false;                 // at byte nameSize - 1
    };
    std::vector<Query> queries;

    Query query(int32_t card, uint32_t deviceId) {
        Query q;
        GuardedBuffer name(kNameCapacity);
        SetLastError(kErrorSentinel);
        step("QueryCardInfo(card=" + std::to_string(card) + ")");
        static_cast<driver::CardQuery &>(q) = timed(queryCardInfo, [&] {
            return driver::QueryCard(driver_, card, reinterpret_cast<char *>(name.data()),
                                     deviceId);
        });
        q.strayWrite = name.firstStrayWrite();
        Exercise(Rule::CardQuery);
        if (q.result != 0 && q.nameSize > 0 && q.nameSize <= kNameCapacity) {
            const std::vector<uint8_t> bytes = name.snapshot();
            const auto end = bytes.begin() + (q.nameSize - 1);
            if (const auto nul = std::find(bytes.begin(), end, 0); nul != end)
                q.nulInsideName = static_cast<uint32_t>(nul - bytes.begin());
            q.nulAtEnd = *end == 0;
        }
        return q;
    }

    // The query again, the device ID (starting from `deviceId`) and the name size each in a
    // guarded buffer of their own, so that a store wider than 4 bytes shows.
    Query guardedQuery(int32_t card, uint32_t deviceId) {
        Query q;
        GuardedBuffer name(kNameCapacity), id(sizeof(uint32_t)), size(sizeof(uint32_t));
        const uint32_t capacity = kNameCapacity;
        std::memcpy(id.data(), &deviceId, sizeof deviceId);
        std::memcpy(size.data(), &capacity, sizeof capacity);
        SetLastError(kErrorSentinel);
        step("QueryCardInfo(card=" + std::to_string(card) + ") with guarded device ID");
        q.result = timed(queryCardInfo, [&] {
            return driver_.QueryCardInfo(card, reinterpret_cast<uint32_t *>(id.data()), nullptr,
                                         reinterpret_cast<uint32_t *>(size.data()),
                                         reinterpret_cast<char *>(name.data()));
        });
        if (q.result == 0)
            q.lastError = GetLastError();
        Exercise(Rule::CardQuery);
        std::memcpy(&q.deviceId, id.data(), sizeof q.deviceId);
        std::memcpy(&q.nameSize, size.data(), sizeof q.nameSize);
        q.strayWrite = name.firstStrayWrite();
        q.strayDeviceId = id.firstStrayWrite();
        q.strayNameSize = size.firstStrayWrite();
        return q;
    }

    void start() {
        step("GetNumCards()");
        cardCount = timed(getNumCards, [this] { return driver_.GetNumCards(); });
        Exercise(Rule::CardCount);
        listedCards = std::clamp(cardCount, 0, driver::kMostListedCards);
        for (int32_t card = 0; card < listedCards; ++card)
            queries.push_back(query(card, 0));
    }

    int32_t callSubscribe(int32_t card, HWND window, uint32_t context, uint32_t ppis, uint8_t *data,
                          const std::string &what = {}) {
        step("IRQMsgSubscribeData(card=" + std::to_string(card) +
             ", ppiCount=" + std::to_string(ppis) + ")" + what);
        return timed(subscribe, [&] {
            return driver_.IRQMsgSubscribeData(card, window, AM_GotIRQ, context, ppis, data);
        });
    }

    int32_t callUnsubscribe(int32_t card, HWND window, const std::string &what) {
        step("IRQMsgUnsubscribe(card=" + std::to_string(card) + ") " + what);
        return timed(unsubscribe, [&] { return driver_.IRQMsgUnsubscribe(card, window); });
    }

    // Subscribes a new window of the probe; the result is in `subscribed` and `refusal`.
    Subscription &subscribeTo(int32_t card, uint32_t ppis = 1) {
        Subscription &s = *subscriptions_.emplace_back(std::make_unique<Subscription>());
        s.card = card;
        s.ppis = ppis;
        s.window = &ProbeWindow::make();
        s.buffer = GuardedBuffer::keptForCapture(ppis, GuardedBuffer::Behind::ReadOnlyPage);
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
            observe(*sp);
        };
        SetLastError(kErrorSentinel);
        s.subscribed = callSubscribe(card, s.window->hwnd(), s.window->identity(), ppis,
                                     s.buffer->data()) != 0;
        if (!s.subscribed)
            s.refusal = GetLastError();
        return s;
    }

    // Every subscription made so far, in the order made.
    std::vector<Subscription *> all() const {
        std::vector<Subscription *> made;
        for (const auto &s : subscriptions_)
            made.push_back(s.get());
        return made;
    }

    // What every check judges of the subscriptions it made: writes outside a buffer, found at any
    // notification or now, and anything that reached a refused subscription.
    void judgeSubscriptions(Findings &findings) { judgeSubscriptions(findings, all()); }
    void judgeSubscriptions(Findings &findings, const std::vector<Subscription *> &which);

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
        Exercise(Rule::AfterUnsubscribe);
        s.bytesAtEnd = s.buffer->snapshot();
        s.subscribed = false;
        s.endMarker = postMarker();
        return true;
    }

    // Posts a marker behind everything posted so far. Messages are delivered in the order they
    // were posted, so whatever reaches a window after the marker was posted after it.
    uint64_t postMarker() {
        const uint64_t marker = ++lastMarker_;
        while (!PostMessageA(marker_->hwnd(), kMarkerMessage, marker, markerKey_)) {
            // A full queue: what is delivered meanwhile counts as posted before the marker.
            QCoreApplication::processEvents();
        }
        return marker;
    }

    // Whether everything posted before this marker has been delivered.
    bool delivered(uint64_t marker) const { return deliveredMarker_ >= marker; }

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
    // At each notification: the guards, and whether the bytes changed since the last one.
    static void observe(Subscription &s);

    const driver::DriverFunctions &driver_;
    ProbeWindow *marker_ = nullptr;
    uint64_t lastMarker_ = 0;
    uint64_t deliveredMarker_ = 0;
    intptr_t markerKey_ = 0;
    // Messages that reached the marker's window and are not the probe's own markers.
    size_t foreignMessages_ = 0;
    bool foreignTold_ = false;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
};

bool hasNotifications(const std::vector<Subscription *> &subscriptions, size_t count);

// The largest gap between the notifications of these subscriptions; `fallback` if none.
Clock::duration largestGap(const std::vector<Subscription *> &subscriptions,
                           Clock::duration fallback);

// One subscription of 1 PPI per card; cards that refuse it are named in `findings`' figures.
std::vector<Subscription *> subscribeEveryCard(Lab &lab, QJsonObject &refused);

// The subscriptions that got a notification within the wait; the others' cards are silent.
std::vector<Subscription *> interrupting(const std::vector<Subscription *> &subscriptions);

// The card wait as the reasons say it: "1 s", "2.5 s".
std::string waitText(const Lab &lab);

// Why a check that needs notifications has none, as the probe saw it: every subscription was
// refused, what the library posted was not a notification as the window takes it, a buffer
// changed with nothing posted, or nothing happened at all.
std::string silentReason(const Lab &lab, const std::vector<Subscription *> &subscriptions);

// One subscription of 1 PPI per card, then a wait of up to the card wait for `count`
// notifications of each. Returns the subscriptions of the cards that interrupted; when none
// did, the check is skipped and the result is empty.
std::vector<Subscription *> interruptingSubscriptions(Lab &lab, Findings &findings, size_t count);

std::string msText(milliseconds duration);

// How long ended subscriptions are watched: the late window, and longer when the slowest card's
// next few interrupts come later.
milliseconds lateWatch(const Lab &lab, const std::vector<Subscription *> &active);

// The failure of a notification that came after its unsubscribe returned.
std::string lateText(const Subscription &s, milliseconds watched);

// One check: what `check` runs, by name, in the order of `order`.
struct CheckEntry {
    int order;
    const char *name;
    const char *what; // its line in --help
    void (*run)(Lab &);
    bool needsCards = true;    // skipped when the library has none
    bool judgesCount = false;  // made whatever the count, an absurd one too
    bool judgesUnload = false; // the process's end after the verdict is part of it
};

// Adds a check to the table; each check's file holds one, at namespace scope.
struct CheckRegistration {
    explicit CheckRegistration(const CheckEntry &entry);
};

// Every registered check, in order.
const std::vector<CheckEntry> &Checks();
const CheckEntry *FindCheck(const QString &name);

} // namespace quorvel::probe::lab
