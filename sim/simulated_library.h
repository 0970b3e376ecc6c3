#pragma once

#include "library_loading.h"
#include "quorvel_window.h"
#include "simulated_card.h"
#include "trace_log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::sim {

// The simulated driver library: its cards, their subscriptions and interrupt threads, behind one
// lock. Each of the four calls is one operation here, made under the lock and traced; every
// write into a subscriber's buffer and every post happens under the lock too, so once an
// unsubscribe returns, that buffer is never touched again.
class SimulatedLibrary {
public:
    SimulatedLibrary();
    SimulatedLibrary(const SimulatedLibrary &) = delete;
    SimulatedLibrary &operator=(const SimulatedLibrary &) = delete;
    // Runs when the program ends or unloads the library: no card thread may outlive the code.
    ~SimulatedLibrary();

    int32_t cardCount();
    int32_t queryCard(int32_t card, uint32_t *deviceId, uint32_t *nameSize, char *name);
    int32_t subscribe(int32_t card, HWND window, uint32_t message, uint32_t context,
                      uint32_t ppiCount, uint8_t *data);
    int32_t unsubscribe(int32_t card, HWND window);

private:
    // What a call answers: its result, and what the trace shows after the last error.
    struct Answer {
        int32_t result = 0;
        std::string details{};
    };

    // Runs one call: takes the lock, reads the configuration at the first call, turns a failure
    // to get memory into a refusal, and traces the call with its answer.
    template <typename Body> int32_t call(const std::string &callText, Body body);
    // The lock for one of the four calls. A card thread running flat out lets waiting calls go
    // first, or the program's thread could wait for the lock without end.
    std::unique_lock<std::mutex> lockForCall();

    void loadLocked() noexcept;
    Card *cardLocked(int32_t index);
    Answer queryLocked(int32_t index, uint32_t *deviceId, uint32_t *nameSize, char *name);
    Answer subscribeLocked(int32_t index, HWND window, uint32_t message, uint32_t context,
                           uint32_t ppiCount, uint8_t *data);
    // On success `finished` takes the card's thread when its last subscription ended, to be
    // waited for once the lock is released.
    Answer unsubscribeLocked(int32_t index, HWND window, std::thread &finished);

    void startLocked(Card &card);
    std::thread stopLocked(Card &card);
    void run(Card &card, uint64_t generation);
    void runPattern(Card &card, uint64_t generation, std::unique_lock<std::mutex> &lock);
    void runReplay(Card &card, uint64_t generation, std::unique_lock<std::mutex> &lock);
    void serviceLocked(Card &card, bool interrupt);
    void postLocked(Subscription &subscription);
    // When a replayed subscription's next notification is due; none when it has played all.
    std::optional<Clock::time_point> dueLocked(const Subscription &subscription) const;
    void playLocked(Subscription &subscription);
    // Lets the calls that wait for the lock have it before a card thread goes on.
    void letCallsGoFirst(std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::atomic<int> callsWaiting_{0};
    bool loaded_ = false;
    PlayedCards played_;
    TraceLog trace_;
};

} // namespace quorvel::sim
