/*
 * Runs the checks' experiments against the driver library and reports them to the parent as keyed
 * lines on a private descriptor. TurnOnPostFaults installs hooks that stall, hold or refuse the
 * library's posts, or make a window vanish, reading their settings from atomics because they run
 * on the library's threads. Lab owns a marker window and the subscriptions, each with its own
 * window and guarded capture buffer. Notifications are recorded as they arrive, and after an
 * unsubscribe a marker is posted so that later notifications count as late. Findings turns the
 * collected failures and warnings into finding lines and one result line.
 */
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
// Each line is written as "key kind text" and a line break by report.
std::string reportKey;

// The post faults as the hook reads them, from the library's threads.
struct {
    // Chance out of 1000 that a counted post is stalled.
    std::atomic<uint32_t> stallPerMille{0};
    std::atomic<int64_t> stallMicroseconds{0};
    // The 1-based number of the post to refuse; since numbering starts at 1, 0 refuses none.
    // goneAt works the same way.
    std::atomic<uint64_t> refuseAt{0};
    std::atomic<uint64_t> posts{0};
    std::atomic<uint64_t> stalled{0};
    std::atomic<bool> refused{false};
    std::atomic<uint64_t> seed{0};
    // Not atomic: TurnOnPostFaults writes it before installing the hooks that read it.
    std::thread::id userInterface;
    std::atomic<HWND> holdFor{nullptr};
    std::atomic<int64_t> holdMicroseconds{0};
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::atomic<uint64_t> goneAt{0};
    std::atomic<bool> goneBehindIsWindow{false};
    // Only the first window made to vanish is kept, through compare_exchange.
    std::atomic<HWND> vanished{nullptr};
} postFaults;

bool onUserInterfaceThread() {
    return std::this_thread::get_id() == postFaults.userInterface;
}

bool hasVanished(HWND window) {
    return window && window == postFaults.vanished.load();
}

// Holds a post to the window asked for until it is released or its time is up.
void holdIfAsked(HWND window) {
    // Taking holdFor back to null makes the hold one-shot, and it applies only to a post to
    // exactly the window asked for.
    HWND expected = window;
    if (!window || !postFaults.holdFor.compare_exchange_strong(expected, nullptr))
        return;
    postFaults.held = true;
    const auto until = Clock::now() + std::chrono::microseconds(postFaults.holdMicroseconds.load());
    // Polls every 100 µs until ReleaseHeldPost or the time limit ends the hold.
    while (!postFaults.released.load() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    postFaults.held = false;
}

// Set while the probe's marker waits for room in a full queue; see PostMarker.
std::atomic<bool> markerWaiting{false};
// True on the user-interface thread while it posts the marker, which a library cannot forge.
thread_local bool postingMarker = false;
bool postFaultsOn = false; // read and written on the user-interface thread only

uint32_t markerFirstHook(HWND, uint32_t) {
    // While the marker waits, every other post is refused with not-enough-quota so the queue's
    // freed room goes to the marker; the marker's own retry passes because postingMarker is set
    // only on its thread during that call.
    return markerWaiting.load(std::memory_order_relaxed) && !postingMarker ? ERROR_NOT_ENOUGH_QUOTA
                                                                           : ERROR_SUCCESS;
}

uint32_t postFaultHook(HWND window, uint32_t message) {
    if (const uint32_t refused = markerFirstHook(window, message); refused != ERROR_SUCCESS)
        return refused;
    // Posts from the user-interface thread, the probe's own, are never faulted.
    if (onUserInterfaceThread())
        return ERROR_SUCCESS;
    // Once a window has vanished, every later post to it from the library fails as an invalid
    // handle.
    if (hasVanished(window))
        return ERROR_INVALID_WINDOW_HANDLE;
    // Only notification posts are counted, held, refused or stalled.
    if (message != AM_GotIRQ)
        return ERROR_SUCCESS;
    holdIfAsked(window);
    // Numbering is shared across all library threads and starts at 1.
    const uint64_t number = postFaults.posts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number == postFaults.refuseAt.load(std::memory_order_relaxed)) {
        postFaults.refused.store(true, std::memory_order_relaxed);
        return ERROR_NOT_ENOUGH_QUOTA;
    }
    if (number == postFaults.goneAt.load(std::memory_order_relaxed)) {
        HWND none = nullptr;
        postFaults.vanished.compare_exchange_strong(none, window);
        return ERROR_INVALID_WINDOW_HANDLE;
    }
    // The post's number and the seed decide, so that no lock is shared with the library.
    uint64_t draw =
        (number + postFaults.seed.load(std::memory_order_relaxed)) * 0x9E3779B97F4A7C15ull;
    draw ^= draw >> 29;
    // A multiplicative hash of number plus seed, with its high bits folded down, picks the stall;
    // a draw in 0..999 under stallPerMille stalls, so 0 never stalls and 1000 always does, and the
    // same seed stalls the same posts.
    if (draw % 1000 < postFaults.stallPerMille.load(std::memory_order_relaxed)) {
        postFaults.stalled.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(std::chrono::microseconds(
            postFaults.stallMicroseconds.load(std::memory_order_relaxed)));
    }
    return ERROR_SUCCESS;
}

// A receiver that IsWindow finds vanishes right behind the yes, once, when that is asked for.
int32_t isWindowFaultHook(HWND window, int32_t live) {
    // The probe's own calls and windows already reported dead pass unchanged.
    if (onUserInterfaceThread() || !live)
        return live;
    if (hasVanished(window))
        return 0;
    // exchange(false) makes this one-shot: the window that was just reported alive is recorded as
    // vanished, so its next post and next IsWindow fail.
    if (postFaults.goneBehindIsWindow.exchange(false)) {
        HWND none = nullptr;
        postFaults.vanished.compare_exchange_strong(none, window);
    }
    return live;
}

} // namespace

// Call on the user-interface thread, which it records as the one exempt from faults; every setting
// is stored before the hooks are installed so they never read a stale one.
void TurnOnPostFaults(const PostFaults &faults, uint64_t seed) {
    postFaults.userInterface = std::this_thread::get_id();
    postFaults.seed = seed;
    // Rounded to per mille: a stallChance of 0.0125 gives 12.5, which lround takes to 13.
    postFaults.stallPerMille = static_cast<uint32_t>(std::lround(faults.stallChance * 1000));
    postFaults.stallMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(faults.stall).count();
    postFaults.refuseAt = faults.refuseAt;
    postFaults.posts = 0;
    postFaults.refused = false;
    postFaults.goneAt = faults.goneAt;
    postFaults.goneBehindIsWindow = faults.goneBehindIsWindow;
    postFaults.vanished = nullptr;
    postFaultsOn = true;
    platform::SetPostHook(postFaultHook);
    platform::SetIsWindowHook(isWindowFaultHook);
}

// holdFor is set last, so a hook cannot take the hold before its time limit and the released flag
// are reset.
void HoldNextPostTo(HWND window, milliseconds most) {
    postFaults.released = false;
    postFaults.holdMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(most).count();
    postFaults.holdFor = window;
}

bool PostIsHeld() {
    return postFaults.held.load();
}

// Clearing holdFor first keeps a post that has not reached the hook yet from being held after the
// release.
void ReleaseHeldPost() {
    postFaults.holdFor = nullptr;
    postFaults.released = true;
}

void TurnOffPostFaults() {
    platform::SetIsWindowHook(nullptr);
    postFaultsOn = false;
    platform::SetPostHook(nullptr);
}

// The first try goes straight through; only a refused post starts the wait, during which other
// posts are refused and the event loop runs until the marker fits. With faults on, postFaultHook
// already checks the marker first, so the hook is not swapped.
void PostMarker(HWND window, uint64_t marker, intptr_t key) {
    if (PostMessageA(window, kMarkerMessage, marker, key))
        return;
    markerWaiting = true;
    if (!postFaultsOn)
        platform::SetPostHook(markerFirstHook);
    for (;;) {
        postingMarker = true;
        const bool posted = PostMessageA(window, kMarkerMessage, marker, key) != 0;
        postingMarker = false;
        if (posted)
            break;
        // Delivering pending messages empties the queue and makes room for the marker.
        QCoreApplication::processEvents();
    }
    markerWaiting = false;
    if (!postFaultsOn)
        platform::SetPostHook(nullptr);
}

uint64_t StalledPosts() {
    return postFaults.stalled.load();
}

bool PostWasRefused() {
    return postFaults.refused.load();
}

HWND VanishedWindow() {
    return postFaults.vanished.load();
}

uint64_t PostsSeen() {
    return postFaults.posts.load();
}

void openReportChannel(int descriptor, std::string key) {
    reportFd = descriptor;
    reportKey = std::move(key);
}

void report(const std::string &kind, const std::string &text) {
    // One line per call, with the kind and text separated by single spaces after the key.
    const std::string line = reportKey + ' ' + kind + ' ' + text + '\n';
    [[maybe_unused]] const ssize_t written = write(reportFd, line.data(), line.size());
}

void step(const std::string &what) {
    report("step", what);
}

QJsonValue ErrorFigure(uint32_t error) {
    // The sentinel still in place means the library never set the last error, which is reported as
    // text instead of a number.
    if (error == kErrorSentinel)
        return QString::fromLatin1(kLeftUnset);
    return static_cast<qint64>(error);
}

// Six counts: 0, 1, 2, an odd count from 2·between(1, 7)+1 (4 gives 9), an odd count from
// 2·between(8, 127)+1, and one from 1024 up to kMostPlannedPpis, shuffled so the dice also decide
// their order.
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
// Indexed by the rule's value; ReportRules reads indices 1 to kRuleCount, so index 0 is never
// reported.
qint64 ruleCounts[kRuleCount + 1] = {};
} // namespace

void Exercise(Rule rule, qint64 times) {
    ruleCounts[static_cast<int>(rule)] += times;
}

void ReportRules() {
    QJsonObject rules;
    // Only rules exercised at least once appear, keyed by their number.
    for (int rule = 1; rule <= kRuleCount; ++rule)
        if (ruleCounts[rule])
            rules.insert(QString::number(rule), ruleCounts[rule]);
    report("rules", JsonText(rules));
}

void Findings::finish(const std::string &passReason) {
    // The verdict comes from the first failure, or else the first warning, or else it is a pass
    // with passReason; every finding is sent before the single result line.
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

void Findings::sendFinding(Verdict severity, const std::string &text) {
    report("finding",
           JsonText({{"severity", VerdictName(severity)}, {"text", QString::fromStdString(text)}}));
}

void Findings::send(Verdict verdict, const std::string &reason) {
    report("result", JsonText({{"verdict", VerdictName(verdict)},
                               {"reason", QString::fromStdString(reason)},
                               {"figures", figures}}));
}

QJsonObject CallTimes::figures() const {
    std::vector<Clock::duration> sorted = durations_;
    std::sort(sorted.begin(), sorted.end());
    // Median and p99 come from a sorted copy, and the maximum is its last element.
    return {{"calls", static_cast<qint64>(sorted.size())},
            {"median_ms", inMs(Percentile(sorted, 50))},
            {"p99_ms", inMs(Percentile(sorted, 99))},
            {"max_ms", inMs(sorted.back())}};
}

std::string Subscription::what() const {
    // "card 2, 1 PPI", or "card 2, 5 PPIs" for any other count.
    return "card " + std::to_string(card) + ", " + std::to_string(ppis) +
           (ppis == 1 ? " PPI" : " PPIs");
}

std::string cardName(int32_t card) {
    return "card " + std::to_string(card);
}

QString cardKey(int32_t card) {
    return QStringLiteral("card%1").arg(card);
}

// A late window given outright is used as it is; otherwise the final watch lasts at least
// kFinalWatch.
Lab::Lab(const driver::DriverFunctions &driver, const CheckTimes &times, uint64_t checkSeed)
    : wait(times.wait), lateWindow(times.lateWindow),
      finalWatch(times.lateWindowGiven ? times.lateWindow
                                       : std::max(times.lateWindow, kFinalWatch)),
      dice(checkSeed), seed(times.seed.value_or(0)), driver_(driver) {
    marker_ = &ProbeWindow::make();
    // Only the probe's own markers count: they carry a key that the library cannot know and
    // come in order, so that a library posting the marker's number itself moves nothing.
    markerKey_ = static_cast<intptr_t>(std::random_device()() | 1u);
    // Accepts only the next marker in sequence carrying the key: with marker 3 delivered, marker 4
    // moves the count, while a repeated 4 or a 6 counts as foreign, as does every other message to
    // this window.
    marker_->onMessage = [this](uint32_t message, uintptr_t wParam, intptr_t lParam) {
        if (message == kMarkerMessage && lParam == markerKey_ && wParam == deliveredMarker_ + 1)
            deliveredMarker_ = wParam;
        else
            ++foreignMessages_;
    };
}

Lab::Query Lab::query(int32_t card, uint32_t deviceId) {
    Query q;
    GuardedBuffer name(kNameCapacity);
    // The sentinel shows whether a failing call set the last error at all.
    SetLastError(kErrorSentinel);
    step("QueryCardInfo(card=" + std::to_string(card) + ")");
    static_cast<driver::CardQuery &>(q) = timed(queryCardInfo, [&] {
        return driver::QueryCard(driver_, card, reinterpret_cast<char *>(name.data()), deviceId);
    });
    q.strayWrite = name.firstStrayWrite();
    Exercise(Rule::CardQuery);
    // nameSize counts the terminator: with nameSize 6, bytes 0 to 4 are searched for an early NUL
    // and byte 5 should be the NUL.
    if (q.result != 0 && q.nameSize > 0 && q.nameSize <= kNameCapacity) {
        const std::vector<uint8_t> bytes = name.snapshot();
        const auto end = bytes.begin() + (q.nameSize - 1);
        if (const auto nul = std::find(bytes.begin(), end, 0); nul != end)
            q.nulInsideName = static_cast<uint32_t>(nul - bytes.begin());
        q.nulAtEnd = *end == 0;
    }
    return q;
}

Lab::Query Lab::guardedQuery(int32_t card, uint32_t deviceId) {
    Query q;
    // Each pointer argument gets its own guarded buffer, so a write past the 4-byte device ID or
    // size shows as well as one past the name.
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
    // The last error is read only when the call failed.
    if (q.result == 0)
        q.lastError = GetLastError();
    Exercise(Rule::CardQuery);
    // What the library left in the ID and size buffers is read back as its answer.
    std::memcpy(&q.deviceId, id.data(), sizeof q.deviceId);
    std::memcpy(&q.nameSize, size.data(), sizeof q.nameSize);
    q.strayWrite = name.firstStrayWrite();
    q.strayDeviceId = id.firstStrayWrite();
    q.strayNameSize = size.firstStrayWrite();
    return q;
}

void Lab::start() {
    step("GetNumCards()");
    cardCount = timed(getNumCards, [this] { return driver_.GetNumCards(); });
    Exercise(Rule::CardCount);
    listedCards = ListedCardCount(cardCount);
    // One query per card that ForEachListedCard yields, each with device ID 0.
    driver::ForEachListedCard(cardCount,
                              [this](int32_t card) { queries.push_back(query(card, 0)); });
}

int32_t Lab::callSubscribe(int32_t card, HWND window, uint32_t context, uint32_t ppis,
                           uint8_t *data, const std::string &what) {
    step("IRQMsgSubscribeData(card=" + std::to_string(card) + ", ppiCount=" + std::to_string(ppis) +
         ")" + what);
    return timed(subscribe, [&] {
        return driver_.IRQMsgSubscribeData(card, window, AM_GotIRQ, context, ppis, data);
    });
}

int32_t Lab::callUnsubscribe(int32_t card, HWND window, const std::string &what) {
    step("IRQMsgUnsubscribe(card=" + std::to_string(card) + ") " + what);
    return timed(unsubscribe, [&] { return driver_.IRQMsgUnsubscribe(card, window); });
}

Subscription &Lab::subscribeTo(int32_t card, uint32_t ppis) {
    // Held through unique_ptr so the address captured by the window's handler stays valid as the
    // vector grows.
    Subscription &s = *subscriptions_.emplace_back(std::make_unique<Subscription>());
    s.card = card;
    s.ppis = ppis;
    s.window = &ProbeWindow::make();
    s.buffer = GuardedBuffer::keptForCapture(ppis, GuardedBuffer::Behind::ReadOnlyPage);
    if (!s.buffer)
        throw std::bad_alloc();
    // Other messages are only listed; a notification with a context that is not the window's
    // identity is listed and still counted, and one handled after this subscription's end marker
    // was delivered counts as late.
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
    // The window's identity is the context, so each notification can be matched against the window
    // it reached.
    s.subscribed =
        callSubscribe(card, s.window->hwnd(), s.window->identity(), ppis, s.buffer->data()) != 0;
    if (!s.subscribed)
        s.refusal = GetLastError();
    return s;
}

std::vector<Subscription *> Lab::all() const {
    std::vector<Subscription *> made;
    for (const auto &s : subscriptions_)
        made.push_back(s.get());
    return made;
}

bool Lab::unsubscribeFrom(Subscription &s, uint32_t *error) {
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
    // The end time, the buffer as it stood and an end marker are recorded only for a successful
    // unsubscribe; the error goes out only when the caller passes a pointer.
    s.endedAt = Clock::now();
    Exercise(Rule::AfterUnsubscribe);
    s.bytesAtEnd = s.buffer->snapshot();
    s.subscribed = false;
    s.endMarker = postMarker();
    return true;
}

uint64_t Lab::postMarker() {
    // Markers are numbered from 1, matching the marker window's expectation of deliveredMarker_ +
    // 1.
    const uint64_t marker = ++lastMarker_;
    PostMarker(marker_->hwnd(), marker, markerKey_);
    return marker;
}

bool Lab::waitFor(const std::function<bool()> &done, milliseconds within) {
    return RunUntil(done, Clock::now() + within);
}

void Lab::endAll() {
    for (auto &s : subscriptions_) {
        if (s->subscribed) {
            // Ending here posts no marker, so nothing after it counts as late.
            callUnsubscribe(s->card, s->window->hwnd(), "at the end");
            s->subscribed = false;
        }
    }
}

void Lab::observe(Subscription &s) {
    Exercise(Rule::BufferBounds);
    Exercise(Rule::Notification);
    // The first stray write is kept with the number of notifications seen so far: found at the
    // third notification, it is reported as seen at notification 3.
    if (!s.strayWrite) {
        s.strayWrite = s.buffer->firstStrayWrite();
        s.strayAtNotification = s.arrivals.size() + s.lateArrivals.size();
    }
    std::vector<uint8_t> now = s.buffer->snapshot();
    // Counts notifications at which the buffer differed from its snapshot at the previous one.
    if (now != s.lastSeen) {
        ++s.changedNotifications;
        s.lastSeen = std::move(now);
    }
}

void Lab::judgeSubscriptions(Findings &findings, const std::vector<Subscription *> &which) {
    // Foreign messages are reported once per Lab, however often subscriptions are judged.
    if (foreignMessages_ && !foreignTold_) {
        foreignTold_ = true;
        findings.fail(std::to_string(foreignMessages_) +
                      " messages that the probe did not post reached a window of its own that no "
                      "subscription names: the library posts to windows it was not given");
    }
    for (Subscription *s : which) {
        // A stray write first found here keeps position 0, which is reported as seen after the
        // last notification.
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
        // Only refused subscriptions that have a window are judged further; live and ended ones
        // are skipped.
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
    // True for an empty list, since no subscription falls short.
    return std::all_of(subscriptions.begin(), subscriptions.end(),
                       [&](const Subscription *s) { return s->arrivals.size() >= count; });
}

// The largest gap between consecutive arrivals across all subscriptions; when none had two
// arrivals, the fallback is returned.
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
    // Every listed card is tried; refusals are named only up to kMostCardsNamed cards.
    for (int32_t card = 0; card < lab.listedCards; ++card) {
        Subscription &s = lab.subscribeTo(card);
        if (s.subscribed)
            subscribed.push_back(&s);
        else if (refused.size() < kMostCardsNamed)
            refused.insert(cardKey(card), ErrorFigure(s.refusal));
    }
    return subscribed;
}

std::vector<Subscription *> interrupting(const std::vector<Subscription *> &subscriptions) {
    std::vector<Subscription *> found;
    for (Subscription *s : subscriptions) {
        if (!s->arrivals.empty())
            found.push_back(s);
    }
    return found;
}

std::string waitText(const Lab &lab) {
    char seconds[32];
    // %g drops trailing zeros: 2500 ms gives "2.5 s".
    std::snprintf(seconds, sizeof seconds, "%g s", double(lab.wait.count()) / 1000);
    return seconds;
}

std::string silentReason(const Lab &lab, const std::vector<Subscription *> &subscriptions) {
    // Reasons are tried in order: every card refused, another message arrived, a buffer changed
    // without a notification, or nothing happened.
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

std::vector<Subscription *> interruptingSubscriptions(Lab &lab, Findings &findings, size_t count) {
    std::string silent;
    // With no interrupting card, the check is skipped with the reason why it stayed silent.
    std::vector<Subscription *> active = interruptingSubscriptions(lab, findings, count, silent);
    if (active.empty())
        findings.skip(silent);
    return active;
}

std::vector<Subscription *> interruptingSubscriptions(Lab &lab, Findings &findings, size_t count,
                                                      std::string &silent) {
    QJsonObject refused;
    const std::vector<Subscription *> subscriptions = subscribeEveryCard(lab, refused);
    if (!refused.isEmpty())
        findings.figures.insert("refused", refused);
    step("waiting for " + std::to_string(count) + " notifications per card");
    // The wait may end at its time limit; any subscription with at least one arrival still counts
    // as interrupting.
    lab.waitFor([&] { return hasNotifications(subscriptions, count); }, lab.wait);
    const std::vector<Subscription *> active = interrupting(subscriptions);
    if (active.empty())
        silent = silentReason(lab, subscriptions);
    return active;
}

std::string msText(milliseconds duration) {
    return std::to_string(duration.count()) + " ms";
}

milliseconds lateWatch(const Lab &lab, const std::vector<Subscription *> &active) {
    // Three times the largest gap, capped at the wait and raised to the late window: with the wait
    // at 2000 ms and the late window at 500 ms, a 40 ms gap gives 500 ms and a 300 ms gap gives
    // 900 ms.
    const auto gaps = std::chrono::duration_cast<milliseconds>(3 * largestGap(active, lab.wait));
    return std::max(lab.lateWindow, std::min(gaps, lab.wait));
}

std::string lateText(const Subscription &s, milliseconds watched) {
    // Measured from the moment IRQMsgUnsubscribe returned to the first late arrival.
    return cardName(s.card) + ": a notification was posted " +
           std::to_string(static_cast<int>(inMs(s.lateArrivals.front() - s.endedAt))) +
           " ms after IRQMsgUnsubscribe returned (watched " + msText(watched) + ")";
}

} // namespace quorvel::probe::lab
