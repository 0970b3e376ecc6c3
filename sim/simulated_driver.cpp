// The simulated card driver: cards from a configuration file (or built-in ones), interrupts from
// one thread per card while the card has subscriptions.

// Only the four driver functions leave the library; everything else is built hidden.
#pragma GCC visibility push(default)
#include "mirdax.h"
#pragma GCC visibility pop

#include "quorvel_messages.h"

#include "card_config.h"
#include "trace_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

    const CardConfig config;
    std::vector<Subscription> subscriptions;
    std::thread thread;
    // Names the thread that may run the card; moving it on tells that thread to end, and a thread
    // started later for the same card never mistakes the old one's stop for its own.
    uint64_t generation = 0;
    std::condition_variable wake;
};

// The library's state behind one lock. Every write into a subscriber's buffer and every post
// happens under it, so once a subscription is removed its buffer is never touched again.
class Library {
public:
    Library() = default;
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    // Runs when the program ends or unloads the library: no card thread may outlive the code.
    ~Library();

    std::mutex mutex;

    // The lock for one of the four calls. A card thread running flat out lets waiting calls go
    // first, or the program's thread could wait for the lock without end.
    std::unique_lock<std::mutex> lockForCall();

    void loadLocked();
    Card *cardLocked(int32_t index);
    int32_t cardCountLocked() const { return static_cast<int32_t>(cards_.size()); }
    void startLocked(Card &card);
    std::thread stopLocked(Card &card);
    void traceLocked(const std::string &line) { trace_.write(line); }

private:
    void run(Card &card, uint64_t generation);
    std::atomic<int> callsWaiting_{0};
    void serviceLocked(Card &card, bool interrupt);

    bool loaded_ = false;
    std::vector<std::unique_ptr<Card>> cards_;
    TraceLog trace_;
};

Library library;

Library::~Library() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex);
        for (auto &card : cards_) {
            if (card->thread.joinable())
                running.push_back(stopLocked(*card));
        }
    }
    for (auto &thread : running)
        thread.join();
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

void Library::loadLocked() {
    if (loaded_)
        return;
    loaded_ = true;

    const char *tracePath = std::getenv(kTraceVariable);
    if (tracePath && *tracePath && !trace_.open(tracePath)) {
        std::fprintf(stderr, "libMIRDAX (simulated): %s \"%s\" cannot be written: %s\n",
                     kTraceVariable, tracePath, std::strerror(errno));
    }

    const char *configPath = std::getenv(kConfigVariable);
    std::vector<CardConfig> configs;
    if (!configPath || !*configPath) {
        configs = defaultCards();
    } else {
        // A configuration that was asked for but is not usable gives no cards at all, so the
        // mistake shows at once instead of hiding behind the built-in cards.
        std::string text;
        errno = 0;
        if (!readFile(configPath, text)) {
            std::fprintf(stderr,
                         "libMIRDAX (simulated): %s \"%s\" cannot be read: %s; no cards offered\n",
                         kConfigVariable, configPath, std::strerror(errno));
        } else if (ConfigResult result = parseConfig(text); !result.ok()) {
            std::fprintf(stderr, "libMIRDAX (simulated): %s \"%s\": %s; no cards offered\n",
                         kConfigVariable, configPath, result.error.c_str());
        } else {
            configs = std::move(result.cards);
        }
    }
    for (auto &config : configs)
        cards_.push_back(std::make_unique<Card>(std::move(config)));
}

Card *Library::cardLocked(int32_t index) {
    if (index < 0 || index >= cardCountLocked())
        return nullptr;
    return cards_[static_cast<size_t>(index)].get();
}

std::unique_lock<std::mutex> Library::lockForCall() {
    ++callsWaiting_;
    std::unique_lock lock(mutex);
    --callsWaiting_;
    return lock;
}

void Library::startLocked(Card &card) {
    card.thread = std::thread(&Library::run, this, std::ref(card), card.generation);
}

std::thread Library::stopLocked(Card &card) {
    ++card.generation;
    card.wake.notify_all();
    return std::move(card.thread);
}

// Bytes of the given interrupt: every byte changes at every interrupt (its step is odd), and
// neighbouring bytes differ, so a watcher sees the data move.
uint8_t interruptByte(uint64_t interrupt, size_t index) {
    return static_cast<uint8_t>((interrupt * (2 * index + 1) + index * 0x35) & 0xFFu);
}

void Library::serviceLocked(Card &card, bool interrupt) {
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

void Library::run(Card &card, uint64_t generation) {
    const auto period = card.config.period;
    std::unique_lock lock(mutex);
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

int32_t fail(uint32_t code) {
    SetLastError(code);
    return 0;
}

std::string errorText() {
    return " error=" + std::to_string(GetLastError());
}

} // namespace

} // namespace quorvel::sim

using namespace quorvel::sim;

int32_t GetNumCards(void) {
    auto lock = library.lockForCall();
    try {
        library.loadLocked();
    } catch (...) {
        // Out of memory while reading the configuration; the cards read so far still count.
    }
    const int32_t count = library.cardCountLocked();
    library.traceLocked("GetNumCards() = " + std::to_string(count) + errorText());
    return count;
}

int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void * /*reserved*/, uint32_t *nameSize,
                      char *name) {
    auto lock = library.lockForCall();
    std::string call = "QueryCardInfo(card=" + std::to_string(card) +
                       ", nameSize=" + (nameSize ? std::to_string(*nameSize) : "null") + ") = ";
    int32_t result = 0;
    std::string details;
    try {
        library.loadLocked();
        const Card *found = library.cardLocked(card);
        if (!found) {
            result = fail(kNoSuchCard);
        } else if (!deviceId || !nameSize || !name) {
            result = fail(kBadParameter);
        } else if (found->config.queryFails) {
            result = fail(kGeneralFailure);
        } else {
            *deviceId = found->config.deviceId;
            details = " deviceId=" + traceDeviceId(*deviceId);
            if (!found->config.name || *nameSize == 0) {
                *nameSize = 0;
            } else {
                const std::string &text = *found->config.name;
                const size_t copied = std::min<size_t>(text.size(), *nameSize - 1);
                std::memcpy(name, text.data(), copied);
                name[copied] = '\0';
                *nameSize = static_cast<uint32_t>(copied + 1);
                details += " nameSize=" + std::to_string(*nameSize) +
                           " name=" + traceQuoted(std::string_view(name, copied));
            }
            if (*nameSize == 0)
                details += " nameSize=0";
            result = 1;
        }
    } catch (...) {
        result = fail(kNoResources);
    }
    library.traceLocked(call + std::to_string(result) + errorText() + details);
    return result;
}

int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data) {
    auto lock = library.lockForCall();
    int32_t result = 0;
    try {
        library.loadLocked();
        Card *found = library.cardLocked(card);
        const auto sameWindow = [&](const Subscription &s) { return s.window == window; };
        if (!found) {
            result = fail(kNoSuchCard);
        } else if (found->config.subscribeError) {
            result = fail(*found->config.subscribeError);
        } else if (!IsWindow(window)) {
            result = fail(ERROR_INVALID_WINDOW_HANDLE);
        } else if (ppiCount > found->config.ppis || (!data && ppiCount > 0)) {
            result = fail(kBadParameter);
        } else if (std::any_of(found->subscriptions.begin(), found->subscriptions.end(),
                               sameWindow)) {
            result = fail(kAlreadySubscribed);
        } else {
            found->subscriptions.push_back({.window = window,
                                            .message = message,
                                            .context = context,
                                            .ppiCount = ppiCount,
                                            .data = data});
            if (!found->thread.joinable()) {
                try {
                    library.startLocked(*found);
                } catch (...) {
                    found->subscriptions.pop_back(); // on failure nothing stays subscribed
                    throw;
                }
            }
            found->wake.notify_all();
            result = 1;
        }
    } catch (...) {
        result = fail(kNoResources);
    }
    library.traceLocked("IRQMsgSubscribeData(card=" + std::to_string(card) +
                        ", window=" + traceHex(reinterpret_cast<uintptr_t>(window)) +
                        ", message=" + std::to_string(message) + ", context=" + traceHex(context) +
                        ", ppiCount=" + std::to_string(ppiCount) +
                        ", data=" + traceHex(reinterpret_cast<uintptr_t>(data)) +
                        ") = " + std::to_string(result) + errorText());
    return result;
}

int32_t IRQMsgUnsubscribe(int32_t card, HWND window) {
    auto lock = library.lockForCall();
    int32_t result = 0;
    std::thread finished;
    try {
        library.loadLocked();
        Card *found = library.cardLocked(card);
        if (!found) {
            result = fail(kNoSuchCard);
        } else if (found->config.unsubscribeError) {
            // A refused unsubscribe leaves the subscription running, as a faulty driver would.
            result = fail(*found->config.unsubscribeError);
        } else {
            auto &subscriptions = found->subscriptions;
            const auto at = std::find_if(subscriptions.begin(), subscriptions.end(),
                                         [&](const Subscription &s) { return s.window == window; });
            if (at == subscriptions.end()) {
                result = fail(kNotSubscribed);
            } else {
                subscriptions.erase(at);
                if (subscriptions.empty())
                    finished = library.stopLocked(*found);
                result = 1;
            }
        }
    } catch (...) {
        result = fail(kNoResources);
    }
    library.traceLocked("IRQMsgUnsubscribe(card=" + std::to_string(card) +
                        ", window=" + traceHex(reinterpret_cast<uintptr_t>(window)) +
                        ") = " + std::to_string(result) + errorText());
    lock.unlock();
    // The thread needs the lock to see that it is told to end.
    if (finished.joinable())
        finished.join();
    return result;
}
