#pragma once

#include "quorvel_window.h"

#include "card_config.h"
#include "recording.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quorvel::sim {

using Clock = std::chrono::steady_clock;

// Last-error codes of refusals: the usual system codes for these faults.
inline constexpr uint32_t kGeneralFailure = 31;
inline constexpr uint32_t kNoSuchCard = 55;
inline constexpr uint32_t kBadParameter = 87;
inline constexpr uint32_t kAlreadySubscribed = 183;
inline constexpr uint32_t kNotSubscribed = 1168;
inline constexpr uint32_t kNoResources = 1450;

// The shortest round of a looping replay, so that a recording whose notifications all came at
// once does not keep its card thread spinning.
inline constexpr int64_t kShortestRoundUs = 1000;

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
    uint64_t interrupts = 0; // notifications so far
    // The lParam of the last notification: the count of notifications so far, or in a replay of
    // a recording that kept it, the recorded one.
    intptr_t lParam = 0;
    bool owed = false; // the last notification met a full queue and is still to be delivered
    // Of a replayed card: what this subscription plays, since when, and how far it has got.
    const RecordedRun *run = nullptr;
    Clock::time_point started{};
    std::unique_ptr<recording::NotificationCursor> cursor{};
    const recording::NotificationRecord *upcoming = nullptr; // to play next; null: none left
    uint64_t round = 0; // rounds played before this one, when the replay loops
    // Added to each recorded lParam, so that a looping replay's numbers go on rising from
    // round to round as a card's interrupt count would.
    uint64_t lParamShift = 0;
};

// A card that a recording subscribed to without listing it.
struct UnlistedCard {};

// A card as a recording describes it: what its query reported, and as many PPIs as any card may
// have, since the recording does not say how many the card has.
CardConfig RecordedCardConfig(const recording::CardRecord &record);

struct Card {
    explicit Card(CardConfig c) : config(std::move(c)) {}
    explicit Card(const recording::CardRecord &record)
        : config(RecordedCardConfig(record)), queryResult(record.result),
          queryError(record.lastError), replayed(true) {}
    // Takes the subscriptions the recording made to it; its query is refused as for any card
    // index that the library does not have, since the recording does not say what it answered.
    explicit Card(UnlistedCard)
        : config(RecordedCardConfig({})), queryResult(0), queryError(kNoSuchCard), replayed(true) {}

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

} // namespace quorvel::sim
