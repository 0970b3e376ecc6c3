#include "simulated_library.h"

#include "quorvel_messages.h"

#include "recording.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace quorvel::sim {

namespace {

// How soon a notification that met a full queue is offered again.
constexpr auto kRetryInterval = std::chrono::milliseconds(15);

// A wait beyond this is as good as never, and stays within what a clock's time point holds.
constexpr double kLongestWaitUs = 1e15;

int32_t fail(uint32_t code) {
    SetLastError(code);
    return 0;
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

} // namespace

SimulatedLibrary::SimulatedLibrary() = default;

SimulatedLibrary::~SimulatedLibrary() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex_);
        for (auto &[index, card] : played_.cards) {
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
    return call("GetNumCards()", [&] { return Answer{played_.count}; });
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
        OpenTrace(trace_);
        LoadCards(played_);
    } catch (...) {
        // Out of memory while reading the configuration; the cards read so far still count.
        played_.count = static_cast<int32_t>(played_.cards.size());
    }
}

Card *SimulatedLibrary::cardLocked(int32_t index) {
    const auto at = played_.cards.find(index);
    return at == played_.cards.end() ? nullptr : at->second.get();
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
            played_.replayFile, subscription.run->recorded);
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
    const int32_t posted = PostMessageA(subscription.window, subscription.message,
                                        subscription.context, subscription.lParam);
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
            subscription.lParam = static_cast<intptr_t>(++subscription.interrupts);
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
    if (card.config.stallAfter == card.interrupts) // a stall before the card's first interrupt
        nextInterrupt += card.config.stall;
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
            const bool stalls = card.config.stallAfter == card.interrupts;
            if (period.count() == 0 && !stalls) {
                // Flat out, but the program's calls still get the lock between rounds.
                letCallsGoFirst(lock);
                continue;
            }
            if (stalls)
                nextInterrupt = std::max(nextInterrupt, now) + card.config.stall;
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
        played_.replaySpeed;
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
    // The recorded number where the recording kept one, else the count as the card's own. (A
    // copy: the cursor's next notification takes the place of this one.)
    const std::optional<recording::MessageParameters> parameters =
        subscription.upcoming->parameters;
    const uint64_t recordedLParam = parameters ? uint64_t(parameters->lParam) : 0;
    subscription.lParam = parameters ? intptr_t(recordedLParam + subscription.lParamShift)
                                     : intptr_t(subscription.interrupts);
    subscription.upcoming = subscription.cursor->next();
    if (!subscription.upcoming && played_.replayLoops) {
        subscription.cursor->rewind();
        subscription.upcoming = subscription.cursor->next();
        ++subscription.round;
        // The next round's first number follows this round's last.
        if (parameters && subscription.upcoming && subscription.upcoming->parameters)
            subscription.lParamShift +=
                recordedLParam + 1 - uint64_t(subscription.upcoming->parameters->lParam);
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
