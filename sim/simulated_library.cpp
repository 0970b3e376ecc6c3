#include "simulated_library.h"

#include "quorvel_messages.h"

#include "card_config.h"
#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace quorvel::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Last-error codes of refusals: the usual system codes for these faults.
constexpr uint32_t kGeneralFailure = 31;
constexpr uint32_t kNoSuchCard = 55;
constexpr uint32_t kBadParameter = 87;
constexpr uint32_t kAlreadySubscribed = 183;
constexpr uint32_t kNotSubscribed = 1168;
constexpr uint32_t kNoResources = 1450;

// How soon a notification that met a full queue is offered again.
constexpr auto kRetryInterval = std::chrono::milliseconds(15);

constexpr const char *kConfigVariable = "QUORVEL_SIM_CONFIG";
constexpr const char *kTraceVariable = "QUORVEL_SIM_TRACE";
constexpr const char *kReplayVariable = "QUORVEL_SIM_REPLAY";
constexpr const char *kReplayModeVariable = "QUORVEL_SIM_REPLAY_MODE";
constexpr const char *kReplaySpeedVariable = "QUORVEL_SIM_REPLAY_SPEED";

// The shortest round of a looping replay, so that a recording whose notifications all came at
// once does not keep its card thread spinning.
constexpr int64_t kShortestRoundUs = 1000;
// A wait beyond this is as good as never, and stays within what a clock's time point holds.
constexpr double kLongestWaitUs = 1e15;

int32_t fail(uint32_t code) {
    SetLastError(code);
    return 0;
}

bool readFile(const char *path, std::string &text) {
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
        return false;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    const bool ok = !std::ferror(file);
    const int error = errno;
    std::fclose(file);
    errno = error; // for the report of a failed read
    return ok;
}

// Bytes of the given interrupt: every byte changes at every interrupt (its step is odd), and
// neighbouring bytes differ, so a watcher sees the data move.
uint8_t interruptByte(uint64_t interrupt, size_t index) {
    return static_cast<uint8_t>((interrupt * (2 * index + 1) + index * 0x35) & 0xFFu);
}

// Bytes that look random but come again for the same seed, interrupt and index, so that a run
// can be compared with its replay.
uint8_t randomByte(uint64_t seed, uint64_t interrupt, size_t index) {
    uint64_t x = seed ^ (interrupt * 0x9E3779B97F4A7C15u) ^ ((index / 8) * 0xD1B54A32D192ED03u);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    return static_cast<uint8_t>(x >> (8 * (index % 8)));
}

// A recorded subscription never holds more PPIs than a recorded card takes.
static_assert(recording::kMostPpis <= kMaxPpis);

// A card as a recording describes it: what its query reported, and as many PPIs as any card may
// have, since the recording does not say how many the card has.
CardConfig recordedCardConfig(const recording::CardRecord &record) {
    CardConfig config;
    config.deviceId = record.deviceId;
    if (record.nameSize > 0)
        config.name = record.name;
    config.ppis = kMaxPpis;
    config.queryFails = record.result == 0;
    return config;
}

// Where a path in the configuration file leads: a relative one starts at the file's folder.
std::string besideConfig(const std::string &path, std::string_view configPath) {
    const size_t slash = configPath.rfind('/');
    if (path.starts_with('/') || slash == std::string_view::npos)
        return path;
    return std::string(configPath.substr(0, slash + 1)) + path;
}

} // namespace

// One subscription of a recording, as a subscription to its card plays it. Its notifications
// stay in the file, and each subscription that plays them reads them from there.
struct RecordedRun {
    recording::RecordedSubscription recorded;

    // How long after the subscription a notification came.
    int64_t offsetUs(const recording::NotificationRecord &notification) const {
        return notification.us - recorded.subscription.us;
    }
    // A looping replay starts each round this long after the one before.
    int64_t roundUs() const {
        return std::max(recorded.lastUs - recorded.subscription.us, kShortestRoundUs);
    }
};

struct Subscription {
    HWND window;
    uint32_t message;
    uint32_t context;
    uint32_t ppiCount;
    uint8_t *data;
    uint64_t interrupts = 0; // notifications so far: the lParam of the last one
    bool owed = false;       // the last notification met a full queue and is still to be delivered
    // Of a replayed card: what this subscription plays, since when, and how far it has got.
    const RecordedRun *run = nullptr;
    Clock::time_point started{};
    std::unique_ptr<recording::NotificationCursor> cursor{};
    const recording::NotificationRecord *upcoming = nullptr; // to play next; null: none left
    uint64_t round = 0; // rounds played before this one, when the replay loops
};

// A card that a recording subscribed to without listing it.
struct UnlistedCard {};

struct Card {
    explicit Card(CardConfig c) : config(std::move(c)) {}
    explicit Card(const recording::CardRecord &record)
        : config(recordedCardConfig(record)), queryResult(record.result),
          queryError(record.lastError), replayed(true) {}
    // Takes the subscriptions the recording made to it; its query is refused as for any card
    // index that the library does not have, since the recording does not say what it answered.
    explicit Card(UnlistedCard)
        : config(recordedCardConfig({})), queryResult(0), queryError(kNoSuchCard), replayed(true) {}

    bool interruptsLeft(const Subscription &subscription) const {
        return !config.irqLimit || subscription.interrupts < *config.irqLimit;
    }
    bool subscribed(HWND window) const {
        return std::any_of(subscriptions.begin(), subscriptions.end(),
                           [&](const Subscription &s) { return s.window == window; });
    }

    const CardConfig config;
    // What a query with valid arguments returns, and the last error it sets when that is 0.
    const int32_t queryResult = config.queryFails ? 0 : 1;
    const uint32_t queryError = kGeneralFailure;
    // A replayed card plays its recorded subscriptions instead of making up bytes.
    const bool replayed = false;
    std::vector<RecordedRun> runs;  // in the order the recording made them
    uint64_t subscriptionsMade = 0; // picks the run of the next subscription
    uint64_t interrupts = 0;        // of the card, for its random bytes
    std::vector<Subscription> subscriptions;
    std::thread thread;
    // Names the thread that may run the card; moving it on tells that thread to end, and a thread
    // started later for the same card never mistakes the old one's stop for its own.
    uint64_t generation = 0;
    std::condition_variable wake;
};

SimulatedLibrary::SimulatedLibrary() = default;

SimulatedLibrary::~SimulatedLibrary() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex_);
        for (auto &[index, card] : cards_) {
            if (card->thread.joinable())
                running.push_back(stopLocked(*card));
        }
    }
    for (auto &thread : running)
        thread.join();
}

template <typename Body> int32_t SimulatedLibrary::call(const std::string &callText, Body body) {
    auto lock = lockForCall();
    loadLocked();
    Answer answer;
    try {
        answer = body();
    } catch (...) {
        answer = {fail(kNoResources)};
    }
    trace_.write(callText + " = " + std::to_string(answer.result) +
                 " error=" + std::to_string(GetLastError()) + answer.details);
    return answer.result;
}

int32_t SimulatedLibrary::cardCount() {
    return call("GetNumCards()", [&] { return Answer{cardCount_}; });
}

int32_t SimulatedLibrary::queryCard(int32_t card, uint32_t *deviceId, uint32_t *nameSize,
                                    char *name) {
    return call("QueryCardInfo(card=" + std::to_string(card) +
                    ", nameSize=" + (nameSize ? std::to_string(*nameSize) : "null") + ")",
                [&] { return queryLocked(card, deviceId, nameSize, name); });
}

int32_t SimulatedLibrary::subscribe(int32_t card, HWND window, uint32_t message, uint32_t context,
                                    uint32_t ppiCount, uint8_t *data) {
    return call("IRQMsgSubscribeData(card=" + std::to_string(card) +
                    ", window=" + TraceHex(reinterpret_cast<uintptr_t>(window)) +
                    ", message=" + std::to_string(message) + ", context=" + TraceHex(context) +
                    ", ppiCount=" + std::to_string(ppiCount) +
                    ", data=" + TraceHex(reinterpret_cast<uintptr_t>(data)) + ")",
                [&] { return subscribeLocked(card, window, message, context, ppiCount, data); });
}

int32_t SimulatedLibrary::unsubscribe(int32_t card, HWND window) {
    std::thread finished;
    const int32_t result = call("IRQMsgUnsubscribe(card=" + std::to_string(card) + ", window=" +
                                    TraceHex(reinterpret_cast<uintptr_t>(window)) + ")",
                                [&] { return unsubscribeLocked(card, window, finished); });
    // The thread needs the lock to see that it is told to end.
    if (finished.joinable())
        finished.join();
    return result;
}

std::unique_lock<std::mutex> SimulatedLibrary::lockForCall() {
    ++callsWaiting_;
    std::unique_lock lock(mutex_);
    --callsWaiting_;
    return lock;
}

void SimulatedLibrary::loadLocked() noexcept {
    if (loaded_)
        return;
    loaded_ = true;
    try {
        const char *tracePath = std::getenv(kTraceVariable);
        if (tracePath && *tracePath && !trace_.open(tracePath)) {
            std::fprintf(stderr, "libMIRDAX (simulated): %s \"%s\" cannot be written: %s\n",
                         kTraceVariable, tracePath, std::strerror(errno));
        }
        loadCards();
    } catch (...) {
        // Out of memory while reading the configuration; the cards read so far still count.
        cardCount_ = static_cast<int32_t>(cards_.size());
    }
}

void SimulatedLibrary::loadCards() {
    // A configuration or recording that was asked for but is not usable gives no cards at all,
    // so the mistake shows at once instead of hiding behind the built-in cards.
    std::vector<CardConfig> configs;
    if (const char *replayPath = std::getenv(kReplayVariable); replayPath && *replayPath) {
        ReplaySettings settings{.file = replayPath};
        for (const auto &[variable, key] :
             {std::pair{kReplayModeVariable, "mode"}, std::pair{kReplaySpeedVariable, "speed"}}) {
            const char *value = std::getenv(variable);
            std::string error;
            if (value && *value && !ApplyReplaySetting(key, value, settings, error)) {
                std::fprintf(stderr, "libMIRDAX (simulated): %s: %s; no cards offered\n", variable,
                             error.c_str());
                return;
            }
        }
        loadReplay(settings);
        return;
    }
    const char *configPath = std::getenv(kConfigVariable);
    if (!configPath || !*configPath) {
        configs = DefaultCards();
    } else {
        std::string text;
        errno = 0;
        if (!readFile(configPath, text)) {
            std::fprintf(stderr,
                         "libMIRDAX (simulated): %s \"%s\" cannot be read: %s; no cards offered\n",
                         kConfigVariable, configPath, std::strerror(errno));
            return;
        }
        ConfigResult result = ParseConfig(text);
        if (!result.ok()) {
            std::fprintf(stderr, "libMIRDAX (simulated): %s \"%s\": %s; no cards offered\n",
                         kConfigVariable, configPath, result.error.c_str());
            return;
        }
        if (result.replay) {
            result.replay->file = besideConfig(result.replay->file, configPath);
            loadReplay(*result.replay);
            return;
        }
        configs = std::move(result.cards);
    }
    for (auto &config : configs) {
        const auto index = static_cast<int32_t>(cards_.size());
        cards_.emplace(index, std::make_unique<Card>(std::move(config)));
        cardCount_ = index + 1;
    }
}

void SimulatedLibrary::loadReplay(const ReplaySettings &settings) {
    // Read once from end to end to check it and learn its cards and subscriptions; the
    // notifications are read again from the file as they are played.
    std::string error;
    std::shared_ptr<const recording::RecordingFile> file =
        recording::RecordingFile::Open(settings.file, error);
    recording::RecordingScan scan;
    if (file) {
        scan = file->Scan(settings.file);
        error = scan.error;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "libMIRDAX (simulated): replay: %s; no cards offered\n",
                     error.c_str());
        return;
    }
    if (!scan.warning.empty())
        std::fprintf(stderr, "libMIRDAX (simulated): replay: %s\n", scan.warning.c_str());
    std::map<int32_t, std::unique_ptr<Card>> cards;
    for (size_t index = 0; index < scan.cards.size(); ++index)
        cards.emplace(static_cast<int32_t>(index), std::make_unique<Card>(scan.cards[index]));
    // Each recorded subscription becomes a run of its card, listed or not.
    for (const auto &recorded : scan.subscriptions) {
        auto &card = cards[recorded.subscription.card];
        if (!card)
            card = std::make_unique<Card>(UnlistedCard{});
        card->runs.push_back({.recorded = recorded});
    }
    replayLoops_ = settings.loop;
    replaySpeed_ = settings.speed;
    replayFile_ = std::move(file);
    cards_ = std::move(cards);
    cardCount_ = scan.cardCount;
}

Card *SimulatedLibrary::cardLocked(int32_t index) {
    const auto at = cards_.find(index);
    return at == cards_.end() ? nullptr : at->second.get();
}

SimulatedLibrary::Answer SimulatedLibrary::queryLocked(int32_t index, uint32_t *deviceId,
                                                       uint32_t *nameSize, char *name) {
    const Card *card = cardLocked(index);
    if (!card)
        return {fail(kNoSuchCard)};
    if (!deviceId || !nameSize || !name)
        return {fail(kBadParameter)};
    if (card->queryResult == 0)
        return {fail(card->queryError)};

    *deviceId = card->config.deviceId;
    std::string details = " deviceId=" + TraceDeviceId(*deviceId);
    if (!card->config.name || *nameSize == 0) {
        *nameSize = 0;
        details += " nameSize=0";
    } else {
        const std::string &text = *card->config.name;
        const size_t copied = std::min<size_t>(text.size(), *nameSize - 1);
        std::memcpy(name, text.data(), copied);
        name[copied] = '\0';
        *nameSize = static_cast<uint32_t>(copied + 1);
        details += " nameSize=" + std::to_string(*nameSize) +
                   " name=" + TraceQuoted(std::string_view(name, copied));
    }
    return {card->queryResult, std::move(details)};
}

SimulatedLibrary::Answer SimulatedLibrary::subscribeLocked(int32_t index, HWND window,
                                                           uint32_t message, uint32_t context,
                                                           uint32_t ppiCount, uint8_t *data) {
    Card *card = cardLocked(index);
    if (!card)
        return {fail(kNoSuchCard)};
    if (card->config.subscribeError)
        return {fail(*card->config.subscribeError)};
    if (!IsWindow(window))
        return {fail(ERROR_INVALID_WINDOW_HANDLE)};
    if (ppiCount > card->config.ppis || (!data && ppiCount > 0))
        return {fail(kBadParameter)};
    if (card->subscribed(window))
        return {fail(kAlreadySubscribed)};

    Subscription subscription{.window = window,
                              .message = message,
                              .context = context,
                              .ppiCount = ppiCount,
                              .data = data};
    if (!card->runs.empty()) {
        // The card's subscriptions play its recorded ones in turn: the first the first, and so
        // on, and round again when there are more than were recorded.
        subscription.run = &card->runs[card->subscriptionsMade % card->runs.size()];
        subscription.started = Clock::now();
        subscription.cursor = std::make_unique<recording::NotificationCursor>(
            replayFile_, subscription.run->recorded);
        subscription.upcoming = subscription.cursor->next();
    }
    card->subscriptions.push_back(std::move(subscription));
    if (!card->thread.joinable()) {
        try {
            startLocked(*card);
        } catch (...) {
            card->subscriptions.pop_back(); // on failure nothing stays subscribed
            throw;
        }
    }
    ++card->subscriptionsMade;
    card->wake.notify_all();
    return {1};
}

SimulatedLibrary::Answer SimulatedLibrary::unsubscribeLocked(int32_t index, HWND window,
                                                             std::thread &finished) {
    Card *card = cardLocked(index);
    if (!card)
        return {fail(kNoSuchCard)};
    // A refused unsubscribe leaves the subscription running, as a faulty driver would.
    if (card->config.unsubscribeError)
        return {fail(*card->config.unsubscribeError)};
    auto &subscriptions = card->subscriptions;
    const auto at = std::find_if(subscriptions.begin(), subscriptions.end(),
                                 [&](const Subscription &s) { return s.window == window; });
    if (at == subscriptions.end())
        return {fail(kNotSubscribed)};

    subscriptions.erase(at);
    if (subscriptions.empty())
        finished = stopLocked(*card);
    return {1};
}

void SimulatedLibrary::startLocked(Card &card) {
    card.thread = std::thread(&SimulatedLibrary::run, this, std::ref(card), card.generation);
}

std::thread SimulatedLibrary::stopLocked(Card &card) {
    ++card.generation;
    card.wake.notify_all();
    return std::move(card.thread);
}

void SimulatedLibrary::postLocked(Subscription &subscription) {
    const int32_t posted =
        PostMessageA(subscription.window, subscription.message, subscription.context,
                     static_cast<intptr_t>(subscription.interrupts));
    // A full queue only delays the notification; a window that is gone will never take it.
    subscription.owed = !posted && GetLastError() == ERROR_NOT_ENOUGH_QUOTA;
}

void SimulatedLibrary::letCallsGoFirst(std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    do
        std::this_thread::yield();
    while (callsWaiting_.load() > 0);
    lock.lock();
}

// The program reads a buffer while a card thread writes it; byte-wise atomic access on both
// sides keeps that well defined.
template <typename ByteAt> void writeBuffer(const Subscription &subscription, ByteAt byteAt) {
    const size_t size = size_t{3} * subscription.ppiCount;
    for (size_t i = 0; i < size; ++i)
        std::atomic_ref<uint8_t>(subscription.data[i]).store(byteAt(i), std::memory_order_relaxed);
}

void SimulatedLibrary::serviceLocked(Card &card, bool interrupt) {
    if (interrupt)
        ++card.interrupts;
    for (auto &subscription : card.subscriptions) {
        if (interrupt && card.interruptsLeft(subscription)) {
            ++subscription.interrupts;
            if (card.config.randomBytes) {
                writeBuffer(subscription, [&](size_t i) {
                    return randomByte(card.config.seed, card.interrupts, i);
                });
            } else {
                writeBuffer(subscription,
                            [&](size_t i) { return interruptByte(subscription.interrupts, i); });
            }
        } else if (!subscription.owed) {
            continue;
        }
        postLocked(subscription);
    }
}

void SimulatedLibrary::run(Card &card, uint64_t generation) {
    std::unique_lock lock(mutex_);
    if (card.replayed)
        runReplay(card, generation, lock);
    else
        runPattern(card, generation, lock);
}

void SimulatedLibrary::runPattern(Card &card, uint64_t generation,
                                  std::unique_lock<std::mutex> &lock) {
    const auto period = card.config.period;
    auto nextInterrupt = Clock::now() + period;
    auto nextRetry = Clock::now();
    while (card.generation == generation) {
        const bool interrupting =
            std::any_of(card.subscriptions.begin(), card.subscriptions.end(),
                        [&](const Subscription &s) { return card.interruptsLeft(s); });
        const bool owing = std::any_of(card.subscriptions.begin(), card.subscriptions.end(),
                                       [](const Subscription &s) { return s.owed; });
        const auto now = Clock::now();
        if (interrupting && now >= nextInterrupt) {
            serviceLocked(card, true);
            nextRetry = now + kRetryInterval;
            if (period.count() == 0) {
                // Flat out, but the program's calls still get the lock between rounds.
                letCallsGoFirst(lock);
                continue;
            }
            nextInterrupt += period;
            if (nextInterrupt <= now) // fell behind: go on from now rather than catch up
                nextInterrupt = now + period;
            continue;
        }
        if (owing && now >= nextRetry) {
            serviceLocked(card, false);
            nextRetry = now + kRetryInterval;
            continue;
        }
        if (interrupting && owing) {
            card.wake.wait_until(lock, std::min(nextInterrupt, nextRetry));
        } else if (interrupting) {
            card.wake.wait_until(lock, nextInterrupt);
        } else if (owing) {
            card.wake.wait_until(lock, nextRetry);
        } else {
            // Nothing to do until a subscription arrives or the thread is told to end; a
            // subscription that comes then gets its first interrupt one period later.
            card.wake.wait(lock);
            nextInterrupt = Clock::now() + period;
        }
    }
}

std::optional<Clock::time_point>
SimulatedLibrary::dueLocked(const Subscription &subscription) const {
    const RecordedRun *run = subscription.run;
    if (!run || !subscription.upcoming)
        return std::nullopt;
    const double us =
        (static_cast<double>(subscription.round) * static_cast<double>(run->roundUs()) +
         static_cast<double>(run->offsetUs(*subscription.upcoming))) /
        replaySpeed_;
    return subscription.started +
           std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double, std::micro>(std::min(us, kLongestWaitUs)));
}

void SimulatedLibrary::playLocked(Subscription &subscription) {
    const std::vector<uint8_t> &recorded = subscription.upcoming->bytes;
    // The PPIs that both the recording and this subscription have get the recorded bytes, any
    // further ones zeros.
    writeBuffer(subscription,
                [&](size_t i) { return i < recorded.size() ? recorded[i] : uint8_t{0}; });
    ++subscription.interrupts;
    subscription.upcoming = subscription.cursor->next();
    if (!subscription.upcoming && replayLoops_) {
        subscription.cursor->rewind();
        subscription.upcoming = subscription.cursor->next();
        ++subscription.round;
    }
    postLocked(subscription);
}

void SimulatedLibrary::runReplay(Card &card, uint64_t generation,
                                 std::unique_lock<std::mutex> &lock) {
    auto nextRetry = Clock::now();
    while (card.generation == generation) {
        const auto now = Clock::now();
        bool played = false;
        std::optional<Clock::time_point> nextDue;
        for (auto &subscription : card.subscriptions) {
            auto due = dueLocked(subscription);
            if (due && *due <= now) {
                playLocked(subscription);
                played = true;
                due = dueLocked(subscription);
            }
            if (due && (!nextDue || *due < *nextDue))
                nextDue = due;
        }
        if (played) {
            // Several due at once (a burst, or a thread that fell behind) play one after the
            // other, and the program's calls still get the lock between them.
            nextRetry = now + kRetryInterval;
            if (callsWaiting_.load() > 0)
                letCallsGoFirst(lock);
            continue;
        }
        const bool owing = std::any_of(card.subscriptions.begin(), card.subscriptions.end(),
                                       [](const Subscription &s) { return s.owed; });
        if (owing && now >= nextRetry) {
            for (auto &subscription : card.subscriptions) {
                if (subscription.owed)
                    postLocked(subscription);
            }
            nextRetry = now + kRetryInterval;
            continue;
        }
        if (owing)
            nextDue = nextDue ? std::min(*nextDue, nextRetry) : nextRetry;
        if (nextDue)
            card.wake.wait_until(lock, *nextDue);
        else
            card.wake.wait(lock); // until a subscription comes or the thread is told to end
    }
}

} // namespace quorvel::sim
