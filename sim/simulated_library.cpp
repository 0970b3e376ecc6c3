#include "simulated_library.h"

#include "quorvel_messages.h"

#include "card_config.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

} // namespace

struct Subscription {
    HWND window;
    uint32_t message;
    uint32_t context;
    uint32_t ppiCount;
    uint8_t *data;
    uint64_t interrupts = 0;
    bool owed = false; // the last notification met a full queue and is still to be delivered
};

struct Card {
    explicit Card(CardConfig c) : config(std::move(c)) {}

    bool interruptsLeft(const Subscription &subscription) const {
        return !config.irqLimit || subscription.interrupts < *config.irqLimit;
    }
    bool subscribed(HWND window) const {
        return std::any_of(subscriptions.begin(), subscriptions.end(),
                           [&](const Subscription &s) { return s.window == window; });
    }

    const CardConfig config;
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
        for (auto &card : cards_) {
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
    return call("GetNumCards()", [&] { return Answer{static_cast<int32_t>(cards_.size())}; });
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

        const char *configPath = std::getenv(kConfigVariable);
        std::vector<CardConfig> configs;
        if (!configPath || !*configPath) {
            configs = DefaultCards();
        } else {
            // A configuration that was asked for but is not usable gives no cards at all, so the
            // mistake shows at once instead of hiding behind the built-in cards.
            std::string text;
            errno = 0;
            if (!readFile(configPath, text)) {
                std::fprintf(
                    stderr,
                    "libMIRDAX (simulated): %s \"%s\" cannot be read: %s; no cards offered\n",
                    kConfigVariable, configPath, std::strerror(errno));
            } else if (ConfigResult result = ParseConfig(text); !result.ok()) {
                std::fprintf(stderr, "libMIRDAX (simulated): %s \"%s\": %s; no cards offered\n",
                             kConfigVariable, configPath, result.error.c_str());
            } else {
                configs = std::move(result.cards);
            }
        }
        for (auto &config : configs)
            cards_.push_back(std::make_unique<Card>(std::move(config)));
    } catch (...) {
        // Out of memory while reading the configuration; the cards read so far still count.
    }
}

Card *SimulatedLibrary::cardLocked(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= cards_.size())
        return nullptr;
    return cards_[static_cast<size_t>(index)].get();
}

SimulatedLibrary::Answer SimulatedLibrary::queryLocked(int32_t index, uint32_t *deviceId,
                                                       uint32_t *nameSize, char *name) {
    const Card *card = cardLocked(index);
    if (!card)
        return {fail(kNoSuchCard)};
    if (!deviceId || !nameSize || !name)
        return {fail(kBadParameter)};
    if (card->config.queryFails)
        return {fail(kGeneralFailure)};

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
    return {1, std::move(details)};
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

    card->subscriptions.push_back({.window = window,
                                   .message = message,
                                   .context = context,
                                   .ppiCount = ppiCount,
                                   .data = data});
    if (!card->thread.joinable()) {
        try {
            startLocked(*card);
        } catch (...) {
            card->subscriptions.pop_back(); // on failure nothing stays subscribed
            throw;
        }
    }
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

void SimulatedLibrary::serviceLocked(Card &card, bool interrupt) {
    for (auto &subscription : card.subscriptions) {
        if (interrupt && card.interruptsLeft(subscription)) {
            ++subscription.interrupts;
            const size_t size = size_t{3} * subscription.ppiCount;
            // The program reads the buffer while this thread writes it; byte-wise atomic access
            // on both sides keeps that well defined.
            for (size_t i = 0; i < size; ++i) {
                std::atomic_ref<uint8_t>(subscription.data[i])
                    .store(interruptByte(subscription.interrupts, i), std::memory_order_relaxed);
            }
        } else if (!subscription.owed) {
            continue;
        }
        const int32_t posted =
            PostMessageA(subscription.window, subscription.message, subscription.context,
                         static_cast<intptr_t>(subscription.interrupts));
        // A full queue only delays the notification; a window that is gone will never take it.
        subscription.owed = !posted && GetLastError() == ERROR_NOT_ENOUGH_QUOTA;
    }
}

void SimulatedLibrary::run(Card &card, uint64_t generation) {
    const auto period = card.config.period;
    std::unique_lock lock(mutex_);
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
                lock.unlock();
                do
                    std::this_thread::yield();
                while (callsWaiting_.load() > 0);
                lock.lock();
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

} // namespace quorvel::sim
