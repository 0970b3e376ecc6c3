/*
 * Implements a driver table of one card, card 0, whose subscriptions live in a static deque.
 * InstallBenchDriver puts the four functions into the program's driver table, and the benchmark
 * reads the deque to raise interrupts against each subscription's window and buffer.
 */
#include "bench_driver.h"

#include "driver_functions.h"
#include "quorvel_messages.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quorvel::bench {

namespace {

std::deque<BenchSubscription> &subscriptions() {
    static std::deque<BenchSubscription> all;
    return all;
}

int32_t getNumCards() {
    return 1;
}

// `name` must have room for the 11 bytes of the name and its terminating null; the size reported
// counts the null.
int32_t queryCardInfo(int32_t card, uint32_t *deviceId, void *, uint32_t *nameSize, char *name) {
    static constexpr char kName[] = "Bench card";
    if (card != 0)
        return 0;
    *deviceId = 0xBE;
    std::memcpy(name, kName, sizeof kName);
    *nameSize = sizeof kName;
    return 1;
}

int32_t subscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                      uint32_t ppiCount, uint8_t *data) {
    if (card != 0)
        return 0;
    subscriptions().push_back({window, message, context, ppiCount, data});
    return 1;
}

int32_t unsubscribe(int32_t card, HWND window) {
    auto &all = subscriptions();
    // Subscriptions end oldest first, so the one asked for is found at once.
    const auto found = std::find_if(all.begin(), all.end(),
                                    [&](const BenchSubscription &s) { return s.window == window; });
    // Only card 0 exists; a window with no subscription returns 0 and leaves the deque unchanged.
    if (card != 0 || found == all.end())
        return 0;
    all.erase(found);
    return 1;
}

} // namespace

void InstallBenchDriver() {
    subscriptions().clear();
    driver::Driver() = {getNumCards, queryCardInfo, subscribeData, unsubscribe};
}

const std::deque<BenchSubscription> &BenchSubscriptions() {
    return subscriptions();
}

// The store is atomic so that a raising thread other than the reader is allowed; with a PPI count
// of 0 only the message is posted.
int32_t RaiseInterrupt(const BenchSubscription &subscription, uint8_t value) {
    if (subscription.ppiCount > 0)
        std::atomic_ref<uint8_t>(subscription.data[0]).store(value, std::memory_order_relaxed);
    return PostMessageA(subscription.window, subscription.message, subscription.context, value);
}

} // namespace quorvel::bench
