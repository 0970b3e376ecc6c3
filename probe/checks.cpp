/*
 * Runs a fixed table of checks against the driver library, each in a child process of the probe's
 * own executable, so a hang or crash ends that check and not the run. The parent starts the child
 * with --run-check and --seconds and reads its standard output as lines of a kind and a text
 * (step, load or result). It turns the JSON result, or a hang past the limit, a crash or an exit
 * status, into a verdict line in text, JSON or TAP form, and a JUnit file if asked. The child
 * keeps its real standard output for reports, loads the library, lets a Lab record the card count
 * and each card's query, then runs one check that makes subscriptions through the Lab, runs the
 * event loop to collect notifications and sends its Findings once. The Lab owns every subscription
 * until the process ends, and endAll unsubscribes any still running.
 */
#include "checks.h"

#include "check_reports.h"
#include "probe_support.h"

#include "quorvel_messages.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <thread>

namespace quorvel::probe {

namespace {

using driver::Driver;
using std::chrono::milliseconds;

// The window's name buffer.
constexpr uint32_t kNameCapacity = 256;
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

// Converts to milliseconds rounded to three decimals, that is to the microsecond: 1,234,567 ns
// gives 1.235.
double inMs(Clock::duration duration) {
    return std::round(std::chrono::duration<double, std::milli>(duration).count() * 1000) / 1000;
}

// If low exceeds high, low wins because max is taken last; with a short card wait, minimumHold in
// checkFullQueue can come out at 30 ms, above half the wait.
template <typename T> T clampDuration(T value, T low, T high) {
    return std::max(low, std::min(value, high));
}

// --- The child: one check against a freshly loaded library. ---

enum class Verdict { Pass, Warn, Skip, Fail };

// Fail, and any value outside the four, falls through to FAIL.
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

// Reports to the parent on a descriptor of its own, so that whatever the library prints cannot
// mix with the report.
int reportFd = -1;

// One line per report: the kind, a space, the text. The parent splits on newlines, so a text
// holding one would arrive as separate lines. The write's result is not checked.
void report(const std::string &kind, const std::string &text) {
    const std::string line = kind + ' ' + text + '\n';
    [[maybe_unused]] const ssize_t written = write(reportFd, line.data(), line.size());
}

// What the parent names if the check never finishes: the call or phase it was in.
void step(const std::string &what) {
    // Sent before the call it names, not after, so if the call never returns this is the last step
    // the parent read, and it names it in the reason.
    report("step", what);
}

// The findings of a check: the first failure, else the first warning, gives its reason.
class Findings {
public:
    void fail(const std::string &text) { fails_.push_back(text); }
    void warn(const std::string &text) { warns_.push_back(text); }
    // Goes out with every verdict, skip included, so a check adds its figures before calling
    // finish or skip.
    QJsonObject figures;

    // The parent stops reading at the first result line, so only the first finish or skip of a
    // check counts; later ones are written but ignored.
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
    // Needs a nonempty list, which finish ensures: three failures give the first text followed by
    // " (and 2 more)".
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
    // Needs at least one duration; checkCallTimes tests empty() first, and the calls timed while
    // the queue is full are always at least two.
    Clock::duration max() const { return *std::max_element(durations_.begin(), durations_.end()); }
    QJsonObject figures() const {
        std::vector<Clock::duration> sorted = durations_;
        std::sort(sorted.begin(), sorted.end());
        // The index is the fraction times the count, rounded down and capped at the last: with 10
        // calls, 0.5 picks index 5 and 0.99 picks index 9, the maximum.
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

// Hands back the call's own result, so a call can be timed in place; the clock covers the call
// alone.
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
    // The window the library posts to and the buffer handed to it, both made by subscribeTo.
    ProbeWindow *window = nullptr;
    GuardedBuffer *buffer = nullptr;
    bool subscribed = false;
    uint32_t refusal = 0; // the last error of a refused subscribe
    // Times of the notification message delivered while the subscription was not yet seen as
    // ended.
    std::vector<Clock::time_point> arrivals;
    // Any other message delivered to this window, in order; checks treat one as a failure.
    std::vector<uint32_t> otherMessages;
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
class Lab {
public:
    // The marker window's handler keeps the wParam of the last marker delivered; markers are
    // posted in increasing order and delivered in order, so that is the highest so far.
    explicit Lab(milliseconds cardWait) : wait(cardWait) {
        marker_ = &ProbeWindow::make();
        marker_->onMessage = [this](uint32_t message, uintptr_t wParam, intptr_t) {
            if (message == kMarkerMessage)
                deliveredMarker_ = wParam;
        };
    }

    // The card wait of this run, bounding each check's waits for notifications.
    const milliseconds wait;
    int32_t cardCount = 0;
    // Every timed call of the process adds to these, those of start included, and checkCallTimes
    // reports them all.
    CallTimes getNumCards, queryCardInfo, subscribe, unsubscribe;

    // The window's start: the count once, then each card's query.
    struct Query {
        int32_t result = 0;
        uint32_t deviceId = 0;
        uint32_t nameSize = kNameCapacity;
        // Room for the guard bytes past the 256 the library is told of; query fills them with the
        // guard pattern before each call.
        char name[kNameCapacity + GuardedBuffer::kGuardBytes] = {};
        uint32_t error = kErrorSentinel;
        // The index of the first guard byte found changed; empty when none was.
        std::optional<size_t> guardWritten;
    };
    std::vector<Query> queries;

    // deviceId sets the ID's starting value, so two queries from different starts can show whether
    // the library writes it.
    Query query(int32_t card, uint32_t deviceId) {
        Query q;
        q.deviceId = deviceId;
        for (size_t i = 0; i < GuardedBuffer::kGuardBytes; ++i)
            q.name[kNameCapacity + i] = static_cast<char>(GuardByte(i));
        // With the sentinel set first, a failure that leaves it in place has set no last error of
        // its own.
        SetLastError(kErrorSentinel);
        step("QueryCardInfo(card=" + std::to_string(card) + ")");
        q.result = timed(queryCardInfo, [&] {
            return Driver().QueryCardInfo(card, &q.deviceId, nullptr, &q.nameSize, q.name);
        });
        q.error = GetLastError();
        // Stops at the first changed guard byte, so guardWritten holds the lowest one.
        for (size_t i = 0; i < GuardedBuffer::kGuardBytes && !q.guardWritten; ++i) {
            if (static_cast<uint8_t>(q.name[kNameCapacity + i]) != GuardByte(i))
                q.guardWritten = i;
        }
        return q;
    }

    // Called once before the check; a count of zero or below makes no queries, otherwise queries
    // holds one entry per card, indexed by card.
    void start() {
        step("GetNumCards()");
        cardCount = timed(getNumCards, [] { return Driver().GetNumCards(); });
        for (int32_t card = 0; card < cardCount; ++card)
            queries.push_back(query(card, 0));
    }

    // Subscribes a new window of the probe; the result is in `subscribed` and `refusal`.
    Subscription &subscribeTo(int32_t card, uint32_t ppis = 1) {
        // Each Subscription is a separate heap object, so the returned reference and the pointer
        // the handler captures stay valid as subscriptions_ grows.
        Subscription &s = *subscriptions_.emplace_back(std::make_unique<Subscription>());
        s.card = card;
        s.ppis = ppis;
        s.window = &ProbeWindow::make();
        s.buffer = &GuardedBuffer::make(ppis);
        // A notification delivered after the marker posted at this subscription's end has itself
        // been delivered was posted after the unsubscribe returned, so it counts as late; before
        // that, and while endMarker is 0, it counts as an arrival.
        s.window->onMessage = [this, sp = &s](uint32_t message, uintptr_t, intptr_t) {
            if (message != AM_GotIRQ) {
                sp->otherMessages.push_back(message);
            } else if (sp->endMarker && deliveredMarker_ >= sp->endMarker) {
                sp->lateArrivals.push_back(Clock::now());
            } else {
                sp->arrivals.push_back(Clock::now());
            }
        };
        const HWND handle = s.window->hwnd();
        SetLastError(kErrorSentinel);
        step("IRQMsgSubscribeData(card=" + std::to_string(card) +
             ", ppiCount=" + std::to_string(ppis) + ")");
        // A nonzero result means granted; only a refusal reads the last error into refusal.
        s.subscribed =
            timed(subscribe, [&] {
                return Driver().IRQMsgSubscribeData(card, handle, AM_GotIRQ, s.window->identity(),
                                                    ppis, s.buffer->data());
            }) != 0;
        if (!s.subscribed)
            s.refusal = GetLastError();
        return s;
    }

    // Ends a subscription; on success marks the moment. Returns the result; `error` gets the last
    // error of a refusal.
    bool unsubscribeFrom(Subscription &s, uint32_t *error = nullptr) {
        SetLastError(kErrorSentinel);
        step("IRQMsgUnsubscribe(card=" + std::to_string(s.card) + ") of a subscription with " +
             std::to_string(s.arrivals.size()) + " notifications");
        const bool ended = timed(unsubscribe, [&] {
                               return Driver().IRQMsgUnsubscribe(s.card, s.window->hwnd());
                           }) != 0;
        if (!ended) {
            if (error)
                *error = GetLastError();
            return false;
        }
        // Time and bytes are taken before the marker goes out, so later deliveries and writes are
        // judged against the state at the moment of return.
        s.endedAt = Clock::now();
        s.bytesAtEnd = s.buffer->snapshot();
        s.subscribed = false;
        // endMarker becomes nonzero here, since markers start at 1, which switches the handler to
        // counting late arrivals.
        s.endMarker = postMarker();
        return true;
    }

    // Posts a marker behind everything posted so far. Messages are delivered in the order they
    // were posted, so whatever reaches a window after the marker was posted after it.
    uint64_t postMarker() {
        const uint64_t marker = ++lastMarker_;
        // PostMessageA fails while the queue is full; each pass of the event loop drains some of
        // it until the marker is taken, still behind every earlier post.
        while (!PostMessageA(marker_->hwnd(), kMarkerMessage, marker, 0)) {
            // A full queue: what is delivered meanwhile counts as posted before the marker.
            QCoreApplication::processEvents();
        }
        return marker;
    }

    // Runs the event loop until `done` or `wait` after now.
    bool waitFor(const std::function<bool()> &done, milliseconds within) {
        // Callers here ignore the result and judge by what arrived.
        return RunUntil(done, Clock::now() + within);
    }

    // Ends every subscription still running, in the order made, results ignored, as the window
    // does when it closes.
    void endAll() {
        // Run by RunCheckChild after the verdict and by checkRefusals before its watch; only
        // subscriptions still marked subscribed are touched.
        for (auto &s : subscriptions_) {
            if (s->subscribed) {
                step("IRQMsgUnsubscribe(card=" + std::to_string(s->card) + ") at the end");
                Driver().IRQMsgUnsubscribe(s->card, s->window->hwnd());
                s->subscribed = false;
            }
        }
    }

private:
    ProbeWindow *marker_ = nullptr;
    uint64_t lastMarker_ = 0;
    // Compared with each ended subscription's endMarker to tell late notifications from ones
    // posted before the end.
    uint64_t deliveredMarker_ = 0;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
};

// An empty list is satisfied at once, so waiting on it returns immediately.
bool hasNotifications(const std::vector<Subscription *> &subscriptions, size_t count) {
    return std::all_of(subscriptions.begin(), subscriptions.end(),
                       [&](const Subscription *s) { return s->arrivals.size() >= count; });
}

// The largest gap between the notifications of these subscriptions; `fallback` if none.
Clock::duration largestGap(const std::vector<Subscription *> &subscriptions,
                           Clock::duration fallback) {
    // Gaps are taken within each subscription, never across them. If no subscription has two
    // arrivals, or every gap measures zero, the fallback is returned; every caller here passes the
    // card wait.
    Clock::duration largest{};
    for (const Subscription *s : subscriptions) {
        for (size_t i = 1; i < s->arrivals.size(); ++i)
            largest = std::max(largest, s->arrivals[i] - s->arrivals[i - 1]);
    }
    return largest == Clock::duration{} ? fallback : largest;
}

// One subscription of 1 PPI per card; cards that refuse it are named in `findings`' figures.
std::vector<Subscription *> subscribeEveryCard(Lab &lab, QJsonObject &refused) {
    // refused maps each refusing card's key to its last error.
    std::vector<Subscription *> subscribed;
    for (int32_t card = 0; card < lab.cardCount; ++card) {
        Subscription &s = lab.subscribeTo(card);
        if (s.subscribed)
            subscribed.push_back(&s);
        else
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
    // %g drops trailing zeros and keeps six significant digits, so 1234 ms prints as 1.234 s.
    std::snprintf(seconds, sizeof seconds, "%g s", double(lab.wait.count()) / 1000);
    return seconds;
}

std::string silentReason(const Lab &lab) {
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
    // Ends once every subscription has count notifications; one silent card keeps it waiting the
    // full card wait.
    lab.waitFor([&] { return hasNotifications(subscriptions, count); }, lab.wait);
    const std::vector<Subscription *> active = interrupting(subscriptions);
    // The skip is sent here, so callers return at once on an empty result without sending a
    // verdict of their own.
    if (active.empty())
        findings.skip(silentReason(lab));
    return active;
}

// The failure of a notification that came after its unsubscribe returned.
std::string lateText(const Subscription &s) {
    // Uses the first late arrival; the cast truncates, so 2.9 ms shows as 2.
    return cardName(s.card) + ": a notification was posted " +
           std::to_string(static_cast<int>(inMs(s.lateArrivals.front() - s.endedAt))) +
           " ms after IRQMsgUnsubscribe returned";
}

void checkCards(Lab &lab) {
    Findings findings;
    // The count as returned, a negative one included.
    findings.figures.insert("cards", lab.cardCount);
    QJsonObject failedQueries;
    for (int32_t card = 0; card < lab.cardCount; ++card) {
        const Lab::Query &q = lab.queries[static_cast<size_t>(card)];
        const std::string name = cardName(card);
        if (q.guardWritten)
            findings.fail(name + ": QueryCardInfo wrote past the 256-byte name buffer");
        // A zero result is a failed query: its last error goes into the figures and its name and
        // ID are not tested.
        if (q.result == 0) {
            failedQueries.insert(cardKey(card), static_cast<qint64>(q.error));
            // An error still at the sentinel was never set; one of ERROR_SUCCESS was set to no
            // error.
            if (q.error == kErrorSentinel || q.error == ERROR_SUCCESS)
                findings.warn(name + ": QueryCardInfo failed without setting a last error");
            continue;
        }
        if (q.nameSize > kNameCapacity) {
            findings.fail(name + ": name size " + std::to_string(q.nameSize) +
                          " is above the buffer's 256");
        } else if (q.nameSize > 0 && q.name[q.nameSize - 1] != '\0') {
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
    // Two card numbers outside the range: the count itself, taken as 0 when negative, and -1.
    // Success on either is only a warning.
    for (const int32_t outside : {lab.cardCount < 0 ? 0 : lab.cardCount, -1}) {
        const Lab::Query q = lab.query(outside, 0);
        if (q.guardWritten)
            findings.fail("QueryCardInfo of card " + std::to_string(outside) +
                          " wrote past the 256-byte name buffer");
        if (q.result != 0)
            findings.warn("QueryCardInfo of card " + std::to_string(outside) +
                          ", outside the cards, succeeds");
        else if (q.error == kErrorSentinel || q.error == ERROR_SUCCESS)
            findings.warn("QueryCardInfo of card " + std::to_string(outside) +
                          " fails without setting a last error");
    }
    // A negative count reads as 0 cards.
    findings.finish(std::to_string(std::max(lab.cardCount, 0)) +
                    " cards; every query stays within its buffer, names end in NUL, IDs are set");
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
    // A refused subscription is kept for the watch; a granted one is warned about if a warning
    // text is given, then ended at once.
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
    // The first card number past the last card, or 0 when the count is negative.
    const int32_t beyond = std::max(lab.cardCount, 0);
    subscribeOutside("subscribe_card_beyond", beyond, 1,
                     "IRQMsgSubscribeData(card " + std::to_string(beyond) + ")",
                     "a subscription to card " + std::to_string(beyond) +
                         ", outside the cards, is accepted");
    // The cases below use card 0, so they need at least one card.
    if (lab.cardCount > 0) {
        {
            // A window that was never subscribed.
            ProbeWindow &stranger = ProbeWindow::make();
            SetLastError(kErrorSentinel);
            // This window was never handed to the library.
            const int32_t result = Driver().IRQMsgUnsubscribe(0, stranger.hwnd());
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
            // The same window again, its subscription already ended by unsubscribeFrom.
            const int32_t again = Driver().IRQMsgUnsubscribe(0, once.window->hwnd());
            if (!refused("unsubscribe_twice", "IRQMsgUnsubscribe of an ended subscription",
                         again != 0, GetLastError()))
                findings.warn("a second IRQMsgUnsubscribe of one subscription succeeds");
        }
        // A handle that named a window once and names none now.
        HWND destroyed = nullptr;
        {
            // A receiver local to this block: its handle is taken inside, and the receiver is
            // destroyed at the block's end, so destroyed holds a handle that outlived it.
            struct Gone : platform::MessageReceiver {
                intptr_t receiveMessage(uint32_t, uintptr_t, intptr_t) override { return 0; }
            } gone;
            destroyed = gone.hwnd();
        }
        GuardedBuffer &orphan = GuardedBuffer::make(1);
        SetLastError(kErrorSentinel);
        const int32_t accepted =
            Driver().IRQMsgSubscribeData(0, destroyed, AM_GotIRQ, 0xFFFFFFF0u, 1, orphan.data());
        // Read at once, before any other call can change it.
        const uint32_t error = GetLastError();
        if (accepted) {
            findings.warn("a subscription of a handle that names no window is accepted");
            // A granted subscription is ended with the same handle, so the library does not keep
            // it.
            Driver().IRQMsgUnsubscribe(0, destroyed);
        } else {
            // Passing false makes refused record this refusal's code and judge its last error.
            refused("subscribe_no_window", "IRQMsgSubscribeData of a handle that names no window",
                    false, error);
        }
        // More PPIs than a card is likely to have: a library may take them or refuse.
        subscribeOutside("subscribe_100000_ppis", 0, 100000,
                         "IRQMsgSubscribeData(card 0, 100000 PPIs)", "");
    }
    // Granted subscriptions still running end before the watch; refused ones are marked
    // unsubscribed and left alone.
    lab.endAll();
    // Snapshots taken after endAll, against which the buffers are compared after the watch.
    const std::vector<std::vector<uint8_t>> before = [&] {
        std::vector<std::vector<uint8_t>> bytes;
        for (const Subscription *s : refusedSubscriptions)
            bytes.push_back(s->buffer->snapshot());
        return bytes;
    }();
    step("watching refused subscriptions");
    // A quarter of the card wait, within 200 ms and 1 s: a 2 s wait watches 500 ms, a 400 ms wait
    // watches 200 ms.
    RunFor(clampDuration(lab.wait / 4, milliseconds(200), milliseconds(1000)));
    for (size_t i = 0; i < refusedSubscriptions.size(); ++i) {
        const Subscription &s = *refusedSubscriptions[i];
        const std::string which = "a refused subscription to card " + std::to_string(s.card);
        if (!s.arrivals.empty() || !s.otherMessages.empty())
            findings.fail(which + " was posted to afterwards");
        // Either a changed byte in the buffer or a written guard byte fails it.
        if (s.buffer->snapshot() != before[i] || s.buffer->firstGuardWritten())
            findings.fail(which + " had its buffer written afterwards");
    }
    // Inserted even when empty, in which case the pass reason says 0 refused calls.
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
    // Records every message, so anything reaching this window is a failure.
    bystander.onMessage = [&](uint32_t message, uintptr_t, intptr_t) {
        strayMessages.push_back(message);
    };
    static_cast<void>(bystander.hwnd());
    step("waiting for notifications");
    // Waits for three notifications per card, or the card wait.
    lab.waitFor([&] { return hasNotifications(subscriptions, 3); }, lab.wait);
    const std::vector<Subscription *> active = interrupting(subscriptions);
    if (!refused.isEmpty())
        findings.figures.insert("refused", refused);
    // A stray message alone is enough to judge, so the check skips only when no card interrupted
    // and the bystander got nothing.
    if (active.empty() && strayMessages.empty()) {
        findings.skip(silentReason(lab));
        return;
    }
    QJsonObject counts;
    // Loops over every granted subscription, silent ones too, which show a count of 0.
    for (const Subscription *s : subscriptions) {
        const std::string name = cardName(s->card);
        counts.insert(cardKey(s->card), static_cast<qint64>(s->arrivals.size()));
        if (!s->otherMessages.empty())
            findings.fail(name + ": message " + std::to_string(s->otherMessages.front()) +
                          " reached its window, not 1177");
        // The guard index counts from the end of the buffer's 3 bytes for 1 PPI, so guard byte 0
        // is reported as byte 3.
        if (const auto written = s->buffer->firstGuardWritten())
            findings.fail(name + ": wrote past the 3 bytes of 1 PPI (byte " +
                          std::to_string(3 + *written) + " of the buffer changed)");
    }
    if (!strayMessages.empty())
        findings.fail("message " + std::to_string(strayMessages.front()) +
                      " reached a window that no subscription names");
    findings.figures.insert("notifications", counts);
    findings.finish(std::to_string(active.size()) + " of " + std::to_string(subscriptions.size()) +
                    " cards interrupt; 1177 reaches the subscribed window only, and writes stay "
                    "within 3 bytes per PPI");
}

void checkTwoSubscriptions(Lab &lab) {
    Findings findings;
    std::vector<std::pair<Subscription *, Subscription *>> pairs;
    std::vector<Subscription *> all;
    for (int32_t card = 0; card < lab.cardCount; ++card) {
        // A card refusing the first subscription is left out without a warning.
        Subscription &first = lab.subscribeTo(card);
        if (!first.subscribed)
            continue;
        // A second window and buffer on the same card.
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
    // Waits for two notifications on each of both windows, or the card wait.
    lab.waitFor([&] { return hasNotifications(all, 2); }, lab.wait);
    QJsonObject counts;
    size_t interruptingCards = 0;
    for (const auto &[first, second] : pairs) {
        const std::string name = cardName(first->card);
        counts.insert(cardKey(first->card),
                      QJsonArray{static_cast<qint64>(first->arrivals.size()),
                                 static_cast<qint64>(second->arrivals.size())});
        // A card with no notification on either window is silent, not failed.
        if (first->arrivals.empty() && second->arrivals.empty())
            continue;
        ++interruptingCards;
        // One subscription's notifications going to the other's window leave it with none.
        for (const auto &[silent, other] : {std::pair{first, second}, std::pair{second, first}}) {
            if (silent->arrivals.empty())
                findings.fail(name + ": one subscription got no notification while the other got " +
                              std::to_string(other->arrivals.size()));
        }
    }
    // Inserted before the skip test, so the counts go out with a skip too.
    findings.figures.insert("notifications", counts);
    if (interruptingCards == 0) {
        findings.skip(silentReason(lab));
        return;
    }
    findings.finish(std::to_string(interruptingCards) +
                    " cards interrupt; each of two subscriptions to one card gets its own "
                    "notifications");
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
    // Long enough for a few more interrupts of the slowest card.
    const auto quiet =
        clampDuration(std::chrono::duration_cast<milliseconds>(3 * largestGap(active, lab.wait)),
                      milliseconds(200), lab.wait);
    step("watching ended subscriptions");
    RunFor(quiet);
    QJsonObject late;
    // Only granted unsubscribes are judged; a refused one was already a failure.
    for (const Subscription *s : ended) {
        const std::string name = cardName(s->card);
        if (!s->lateArrivals.empty()) {
            late.insert(cardKey(s->card), static_cast<qint64>(s->lateArrivals.size()));
            findings.fail(lateText(*s));
        }
        // A changed buffer only warns, while a late notification fails.
        if (s->buffer->snapshot() != s->bytesAtEnd)
            findings.warn(name + ": the buffer was written after IRQMsgUnsubscribe returned");
    }
    if (!late.isEmpty())
        findings.figures.insert("late_notifications", late);
    findings.figures.insert("watched_ms", static_cast<qint64>(quiet.count()));
    findings.finish(std::to_string(ended.size()) +
                    " subscriptions ended while interrupting; nothing was posted or written after "
                    "IRQMsgUnsubscribe returned");
}

void checkFullQueue(Lab &lab) {
    Findings findings;
    // Two notifications per card give each at least one gap for the hold time below.
    const std::vector<Subscription *> active = interruptingSubscriptions(lab, findings, 2);
    if (active.empty())
        return;
    // Fills the queue with messages of the probe's own and then does not drain it for a while.
    ProbeWindow &filler = ProbeWindow::make();
    // Counts fill messages as they are delivered once the queue drains.
    size_t fillDelivered = 0;
    filler.onMessage = [&](uint32_t, uintptr_t, intptr_t) { ++fillDelivered; };
    step("filling the message queue");
    size_t filled = 0;
    // Posts until PostMessageA refuses or one past the queue limit has been taken; filled counts
    // only the posts taken.
    while (filled <= QUORVEL_MESSAGE_QUEUE_LIMIT && PostMessageA(filler.hwnd(), kFillMessage, 0, 0))
        ++filled;
    // The queue counts as full only when the last error is ERROR_NOT_ENOUGH_QUOTA; otherwise the
    // check fails here.
    if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) {
        findings.fail("the message queue did not fill (last error " +
                      std::to_string(GetLastError()) + ")");
        // With a failure recorded, the empty pass reason is never used.
        findings.finish("");
        return;
    }
    // The bytes at the moment the queue filled, the baseline for captures.
    std::vector<std::vector<uint8_t>> bytes;
    for (const Subscription *s : active)
        bytes.push_back(s->buffer->snapshot());
    // Per card: captures seen while the queue was full, each a post that the queue refused.
    std::vector<size_t> captures(active.size(), 0);
    const auto capturesWhileFull = [&] {
        return std::accumulate(captures.begin(), captures.end(), size_t{0});
    };
    // Twice the largest gap, within 30 ms and half the card wait: a largest gap of 40 ms gives 80
    // ms.
    const auto minimumHold =
        clampDuration(std::chrono::duration_cast<milliseconds>(2 * largestGap(active, lab.wait)),
                      milliseconds(30), lab.wait / 2);
    const auto fullSince = Clock::now();
    step("holding the message queue full");
    // Holds at most half the card wait; short of that, it goes on until the minimum hold has
    // passed and at least one capture was seen.
    while (Clock::now() - fullSince < lab.wait / 2 &&
           (Clock::now() - fullSince < minimumHold || capturesWhileFull() == 0)) {
        // Sleeps rather than running the event loop, so nothing drains the queue while it is held.
        std::this_thread::sleep_for(milliseconds(1));
        for (size_t i = 0; i < active.size(); ++i) {
            std::vector<uint8_t> now = active[i]->buffer->snapshot();
            // A change between two polls counts as one capture, however many writes it hides; the
            // new bytes become the baseline.
            if (now != bytes[i]) {
                ++captures[i];
                bytes[i] = std::move(now);
            }
        }
    }
    // The library's calls while its posts are refused.
    CallTimes whileFull;
    const int32_t card = active.front()->card;
    // The query's result is discarded; only its time matters.
    timed(whileFull, [&] { return lab.query(card, 0).result; });
    // This time covers making the window and buffer as well as the subscribe call.
    Subscription *extra = timed(whileFull, [&] { return &lab.subscribeTo(card); });
    // subscribed turns false when the unsubscribe is granted.
    if (extra->subscribed) {
        // Without a marker: posting one now would have to drain the queue.
        extra->subscribed = !timed(
            whileFull, [&] { return Driver().IRQMsgUnsubscribe(card, extra->window->hwnd()); });
    }
    // One more post tells whether the queue is still full; if it was taken, filled counts it, so
    // the drain test waits for it too.
    const bool stillFull = !PostMessageA(filler.hwnd(), kFillMessage, 0, 0);
    if (!stillFull)
        ++filled;
    const auto heldFor = Clock::now() - fullSince;
    // whileFull holds at least the two calls above, so max has a value.
    if (whileFull.max() > kSlowCall)
        findings.warn("a call took " + std::to_string(static_cast<int>(inMs(whileFull.max()))) +
                      " ms while the queue was full");

    step("draining the queue, waiting for notifications to resume");
    const auto drainStart = Clock::now();
    std::vector<size_t> seenAfterFill(active.size(), 0);
    // A notification counts as resumed once it comes after the last message of the probe's own.
    for (size_t i = 0; i < active.size(); ++i) {
        Subscription *s = active[i];
        // The old handler is copied into the new one and called first, so arrivals and late
        // arrivals are still recorded.
        auto previous = s->window->onMessage;
        s->window->onMessage = [&, i, previous](uint32_t message, uintptr_t w, intptr_t l) {
            previous(message, w, l);
            // Messages are delivered in the order posted, so once every fill message has been
            // delivered, a notification arriving now was posted after them.
            if (message == AM_GotIRQ && fillDelivered >= filled)
                ++seenAfterFill[i];
        };
    }
    // A card that captured while its posts were refused owes a notification; one that did not
    // (it stopped interrupting) owes none.
    const auto owedAndMissing = [&](size_t i) { return captures[i] > 0 && seenAfterFill[i] == 0; };
    // Ends when every owing card has resumed, or after the card wait.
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
    // Tested after the figures are in, so they go out with the skip; a slow-call warning is then
    // not sent as a verdict.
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
    // Half the card wait, within 100 ms and 1 s: a 1 s wait churns for 500 ms.
    const auto duration = clampDuration(lab.wait / 2, milliseconds(100), milliseconds(1000));
    const auto until = Clock::now() + duration;
    std::vector<Subscription *> churned;
    size_t refusedSubscribes = 0, refusedUnsubscribes = 0, rounds = 0;
    step("subscribing and unsubscribing over and over");
    // Bounds the number of rounds whatever the time left.
    constexpr size_t kMostRounds = 5000;
    while (Clock::now() < until && rounds < kMostRounds) {
        // Cards take turns: with two interrupting cards, rounds alternate between them.
        Subscription *s = &lab.subscribeTo(active[rounds % active.size()]->card);
        ++rounds;
        // A refused subscribe skips the event loop of this round.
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
        // Runs after each round whose subscribe was granted, delivering the markers
        // unsubscribeFrom posted so later notifications can be told as late.
        QCoreApplication::processEvents();
    }
    // Three times the largest gap, within 100 ms and the card wait.
    const auto quiet =
        clampDuration(std::chrono::duration_cast<milliseconds>(3 * largestGap(active, lab.wait)),
                      milliseconds(100), lab.wait);
    step("watching the ended subscriptions");
    RunFor(quiet);
    size_t late = 0;
    for (const Subscription *s : churned) {
        if (!s->lateArrivals.empty()) {
            // Only the first late subscription gives the failure text; late counts subscriptions
            // with any late notification, not the notifications.
            if (late++ == 0)
                findings.fail(lateText(*s));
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
    findings.finish(std::to_string(rounds) + " subscriptions made and ended on " +
                    std::to_string(active.size()) +
                    " interrupting cards; nothing posted to an ended one");
}

void checkCallTimes(Lab &lab) {
    Findings findings;
    constexpr int kRounds = 10;
    for (int32_t card = 0; card < lab.cardCount; ++card) {
        // Ten queries per card add to the timings of start.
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
    // Includes the calls of start and of every query above.
    const std::pair<const char *, const CallTimes *> functions[] = {
        {"GetNumCards", &lab.getNumCards},
        {"QueryCardInfo", &lab.queryCardInfo},
        {"IRQMsgSubscribeData", &lab.subscribe},
        {"IRQMsgUnsubscribe", &lab.unsubscribe}};
    for (const auto &[name, times] : functions) {
        // A function never called, such as subscribing with no cards, is left out.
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
    // Twenty-one notifications give twenty gaps per card.
    lab.waitFor([&] { return hasNotifications(subscriptions, 21); }, lab.wait);
    size_t measured = 0;
    for (const Subscription *s : subscriptions) {
        QJsonObject card{{"notifications", static_cast<qint64>(s->arrivals.size())}};
        // A card needs two notifications for a gap; others show only their count.
        if (s->arrivals.size() >= 2) {
            ++measured;
            std::vector<double> gaps;
            for (size_t i = 1; i < s->arrivals.size(); ++i)
                gaps.push_back(inMs(s->arrivals[i] - s->arrivals[i - 1]));
            std::sort(gaps.begin(), gaps.end());
            const double span =
                std::chrono::duration<double>(s->arrivals.back() - s->arrivals.front()).count();
            // Gaps per second of span, to one decimal: 20 gaps over 2.0 s give 10.0. A zero span
            // gives 0.
            card.insert("per_second",
                        span > 0 ? std::round(double(gaps.size()) / span * 10) / 10 : 0.0);
            card.insert("gap_min_ms", gaps.front());
            // With an even count this is the upper middle: 20 gaps take index 10.
            card.insert("gap_median_ms", gaps[gaps.size() / 2]);
            card.insert("gap_max_ms", gaps.back());
        }
        findings.figures.insert(cardKey(s->card), card);
    }
    if (measured == 0) {
        findings.skip("no card gave two notifications within " + waitText(lab));
        return;
    }
    findings.finish("notification rates and gaps of " + std::to_string(measured) +
                    " cards, as delivered to the probe");
}

// The type of the table below; CheckNames and RunCheckChild read this table, not the registry of
// check_table.
struct CheckEntry {
    const char *name;
    const char *what;
    void (*run)(Lab &);
};

// CheckNames lists the checks in this order.
constexpr CheckEntry kChecks[] = {
    {"cards", "card count and queries", checkCards},
    {"refusals", "refused calls set the last error", checkRefusals},
    {"notifications", "1177 to the subscribed window, within the buffer", checkNotifications},
    {"two-subscriptions", "two subscriptions to one card", checkTwoSubscriptions},
    {"unsubscribe", "nothing after a granted unsubscribe", checkUnsubscribe},
    {"full-queue", "posts refused with 1816", checkFullQueue},
    {"churn", "subscribing and unsubscribing over and over", checkChurn},
    {"call-times", "how long each call takes", checkCallTimes},
    {"notification-rate", "notifications per second and their gaps", checkNotificationRate},
};

// --- The parent: each check in a child process, bounded in time. ---

std::string outcomeLine(const CheckOutcome &outcome, bool json) {
    if (json) {
        return JsonText({{"check", outcome.name},
                         {"verdict", outcome.verdict},
                         {"reason", outcome.reason},
                         {"figures", outcome.figures}});
    }
    QStringList figures;
    for (const auto &[name, value] : FlatFigures(outcome.figures))
        figures << name + '=' + value;
    // The name is padded to 17 columns; figures follow in brackets as name=value pairs when there
    // are any.
    QString line = QStringLiteral("%1 %2 %3")
                       .arg(outcome.verdict, outcome.name.leftJustified(17), outcome.reason);
    if (!figures.isEmpty())
        line += QStringLiteral(" [") + figures.join(' ') + ']';
    return line.toStdString();
}

// How long a check may take: its waits are bounded by a few times the card wait.
milliseconds checkLimit(milliseconds wait) {
    // Three card waits plus 5 s: a 1 s wait allows 8 s.
    return 3 * wait + milliseconds(5000);
}

} // namespace

std::chrono::milliseconds CheckWait(std::optional<double> seconds) {
    // Without a value, kDefaultCheckSeconds is used; seconds are rounded to the nearest
    // millisecond, so 2.5 gives 2500 ms.
    return milliseconds(
        static_cast<long long>(std::llround(seconds.value_or(kDefaultCheckSeconds) * 1000)));
}

QStringList CheckNames() {
    QStringList names;
    for (const CheckEntry &check : kChecks)
        names << QString::fromLatin1(check.name);
    return names;
}

int RunCheckChild(const QString &name, std::chrono::milliseconds wait) {
    // Standard output becomes the report's channel alone; what the library prints goes to
    // standard error.
    reportFd = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const CheckEntry *check = std::find_if(std::begin(kChecks), std::end(kChecks),
                                           [&](const CheckEntry &c) { return name == c.name; });
    // An unknown name exits without a result line, so the parent reports its exit status.
    if (check == std::end(kChecks))
        return kExitTrouble;
    std::string error;
    // Named before loading, so a hang in loading shows in the parent's reason.
    step("loading libMIRDAX.so");
    if (!LoadDriver(error)) {
        // The parent stops the whole run on a load line.
        report("load", error);
        return kExitTrouble;
    }
    Lab lab(wait);
    lab.start();
    // With no cards, only cards, refusals and call-times run; every other check sends a skip.
    if (lab.cardCount <= 0 && std::string(check->name) != "cards" &&
        std::string(check->name) != "refusals" && std::string(check->name) != "call-times") {
        Findings().skip("no cards");
        return kExitSuccess;
    }
    check->run(lab);
    // The verdict is out; what follows is the window's shutdown, whose results nobody reads.
    lab.endAll();
    return kExitSuccess;
}

int RunChecks(const QStringList &names, std::chrono::milliseconds wait, CheckFormat format,
              const std::optional<QString> &junitPath) {
    const bool json = format == CheckFormat::Json;
    const bool tap = format == CheckFormat::Tap;
    // Taken before the first check, for the JUnit file.
    const QString started = QDateTime::currentDateTime().toString(Qt::ISODate);
    JUnitFile junit;
    QString junitError;
    // The JUnit file is opened before any check runs, so a bad path ends the run before it starts.
    if (junitPath && !junit.open(*junitPath, junitError)) {
        PrintError(junitError.toStdString());
        return kExitTrouble;
    }
    std::vector<CheckOutcome> outcomes;
    if (tap && !PrintLine(TapHeader(names.size())))
        return kExitFailure;
    const milliseconds limit = checkLimit(wait);
    // Keyed by the verdict text; a missing key reads as 0 in the summary.
    std::map<QString, int> tally;
    int failed = 0;
    for (const QString &name : names) {
        const auto checkStart = Clock::now();
        QProcess child;
        // The child's standard error, the library's output included, goes straight to the
        // parent's; only standard output is read.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The wait goes back as seconds, which CheckWait in the child rounds back to milliseconds:
        // 1500 ms goes as 1.5.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--run-check"), name, QStringLiteral("--seconds"),
                     QString::number(double(wait.count()) / 1000)});
        if (!child.waitForStarted(10000)) {
            PrintError("cannot start a check process: " + child.errorString().toStdString());
            return kExitTrouble;
        }
        CheckOutcome outcome;
        outcome.name = name;
        QString lastStep;
        QByteArray pending;
        std::optional<std::string> loadError;
        bool done = false;
        // Handles whole lines only; a partial line waits in pending for the next read. It stops at
        // the first result or load line and leaves the rest unread.
        const auto takeLines = [&] {
            pending += child.readAllStandardOutput();
            for (qsizetype end; !done && !loadError && (end = pending.indexOf('\n')) >= 0;) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 1);
                // A line with no space is all kind, with empty text.
                const qsizetype blank = line.indexOf(' ');
                const QByteArray kind = line.left(blank);
                const QByteArray text = blank < 0 ? QByteArray() : line.mid(blank + 1);
                if (kind == "step") {
                    lastStep = QString::fromUtf8(text);
                } else if (kind == "load") {
                    loadError = text.toStdString();
                } else if (kind == "result") {
                    const QJsonObject result = QJsonDocument::fromJson(text).object();
                    outcome.verdict = result.value("verdict").toString();
                    outcome.reason = result.value("reason").toString();
                    outcome.figures = result.value("figures").toObject();
                    done = true;
                }
            }
        };
        const auto deadline = Clock::now() + limit;
        // Reads until a verdict, a load error, the deadline or the child's end; an ended child
        // gets one last read, so a result written just before it exited still counts.
        for (;;) {
            takeLines();
            if (done || loadError || Clock::now() >= deadline)
                break;
            if (child.state() == QProcess::NotRunning) {
                takeLines();
                break;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            // When no output comes, a wait of at most 10 ms for the child's end follows before the
            // loop checks the deadline and the state again.
            if (!child.waitForReadyRead(static_cast<int>(std::max<long long>(1, left.count()))))
                child.waitForFinished(static_cast<int>(std::clamp<long long>(left.count(), 1, 10)));
        }
        // A library that does not load ends the run: the remaining checks are not started.
        if (loadError) {
            child.kill();
            child.waitForFinished(5000);
            PrintError(*loadError);
            if (tap)
                PrintLine(TapBailOut(QString::fromStdString(*loadError)));
            return kExitTrouble;
        }
        // No verdict: the child hung past the limit, crashed or exited, and the last step read
        // names where.
        if (!done) {
            const bool running = child.state() != QProcess::NotRunning;
            if (!running)
                pending += child.readAllStandardOutput();
            const QString during =
                lastStep.isEmpty() ? QString() : QStringLiteral(" during %1").arg(lastStep);
            outcome.verdict = QStringLiteral("FAIL");
            if (running) {
                outcome.reason = QStringLiteral("no verdict within %1 s: hung%2")
                                     .arg(double(limit.count()) / 1000)
                                     .arg(during);
            } else if (child.exitStatus() == QProcess::CrashExit) {
                outcome.reason = QStringLiteral("the process died of signal %1 (%2)%3")
                                     .arg(child.exitCode())
                                     .arg(QString::fromLocal8Bit(strsignal(child.exitCode())))
                                     .arg(during);
            } else {
                outcome.reason = QStringLiteral("the process ended with status %1%2")
                                     .arg(child.exitCode())
                                     .arg(during);
            }
        }
        // A verdict stands even if the library then keeps the process from ending.
        if (!child.waitForFinished(done ? 2000 : 0)) {
            child.kill();
            child.waitForFinished(5000);
        }
        // Counts from before the start to after the child is gone, so it includes loading and
        // shutdown.
        outcome.seconds = std::chrono::duration<double>(Clock::now() - checkStart).count();
        ++tally[outcome.verdict];
        if (outcome.verdict == QLatin1String("FAIL"))
            ++failed;
        outcomes.push_back(outcome);
        // A failed print ends the run with the failure exit.
        if (!PrintLine(tap ? TapLines(static_cast<int>(outcomes.size()), outcome)
                           : outcomeLine(outcome, json)))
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
        // For example "9 checks: 7 PASS, 0 FAIL, 1 WARN, 1 SKIP"; a single check reads "check".
        const QString summary = QStringLiteral("%1 %2: %3 PASS, %4 FAIL, %5 WARN, %6 SKIP")
                                    .arg(names.size())
                                    .arg(names.size() == 1 ? "check" : "checks")
                                    .arg(count("PASS"))
                                    .arg(count("FAIL"))
                                    .arg(count("WARN"))
                                    .arg(count("SKIP"));
        PrintLine(tap ? TapComment(summary) : summary.toStdString());
    }
    // Written once, after every check, with the start time taken above.
    if (junitPath && !junit.write(outcomes, started, junitError)) {
        PrintError(junitError.toStdString());
        return kExitTrouble;
    }
    // Only FAIL verdicts make the exit a failure; WARN and SKIP do not.
    return failed ? kExitFailure : kExitSuccess;
}

} // namespace quorvel::probe
