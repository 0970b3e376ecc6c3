#pragma once

#include "driver_functions.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::testing {

// A stand-in for the driver library that answers as a test or a benchmark scripts it and records
// every call. Whole-process runs use the simulated library instead.
class ScriptedDriver {
public:
    struct Card {
        int32_t result = 1;
        uint32_t deviceId = 0;
        uint32_t nameSize = 0; // as reported, whatever the name holds
        std::string name;      // bytes written into the name buffer, at most 256
    };
    struct Call {
        std::string function;
        int32_t card = 0;
        HWND window = nullptr;
        uint32_t message = 0;
        uint32_t context = 0;
        uint32_t ppiCount = 0;
        uint8_t *data = nullptr;
    };
    struct Subscription {
        int32_t card;
        HWND window;
        uint32_t context;
        uint32_t ppiCount;
        uint8_t *data;
    };

    // Resets the stand-in to no cards and nothing refused; its table is in `functions`.
    static ScriptedDriver &install();

    // The stand-in's four functions, as the window is given them. A test may put a function of
    // its own in place of one of them, even after the window is made.
    driver::DriverFunctions functions;

    int32_t cardCount = 0;
    std::vector<Card> cards; // card i answers cards[i]; beyond them the query fails
    std::function<void(int32_t card)> beforeQuery; // may throw to interrupt the listing
    // When set, answers every query in place of `cards`, given the arguments as the program
    // passed them: it may write what it likes into them and return any result.
    std::function<int32_t(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                          char *name)>
        answerQuery;
    bool refuseSubscribe = false;
    uint32_t subscribeError = 0;
    bool refuseUnsubscribe = false;
    uint32_t unsubscribeError = 0;

    std::vector<Call> calls;
    std::vector<Subscription> subscriptions; // accepted and not yet ended, in order

    std::vector<Call> callsOf(const std::string &function) const;

    // An interrupt of subscription `which`: fills its buffer with seed, seed + 1, ... and posts
    // the notification to its window. Returns the post's result.
    int32_t interrupt(std::size_t which, uint8_t seed);
    // An interrupt that changes only the first byte of the buffer to `value`, for the benchmarks,
    // which would otherwise measure the filling of a long buffer too. Safe from any thread while
    // the subscription stays. Returns the post's result.
    static int32_t touch(const Subscription &subscription, uint8_t value);
};

} // namespace quorvel::testing
