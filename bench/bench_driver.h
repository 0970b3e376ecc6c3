#pragma once

#include "quorvel_window.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace quorvel::bench {

// An in-process stand-in for the driver library: one card that takes any PPI count, subscriptions
// kept in order, and interrupts raised by the benchmark itself on whatever thread it likes.
struct BenchSubscription {
    HWND window;
    uint32_t message;
    uint32_t context;
    uint32_t ppiCount;
    uint8_t *data;
};

// Makes the stand-in the program's driver table, with no subscriptions.
void InstallBenchDriver();

// The subscriptions accepted and not yet ended, in the order they were made.
const std::deque<BenchSubscription> &BenchSubscriptions();

// An interrupt of one subscription: changes its first byte as a card would and posts the
// notification. Safe from any thread while the subscription stays. Returns the post's result.
int32_t RaiseInterrupt(const BenchSubscription &subscription, uint8_t value);

} // namespace quorvel::bench
