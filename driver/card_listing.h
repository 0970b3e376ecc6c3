#pragma once

#include "driver_functions.h"
#include "quorvel_limits.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::driver {

// What one query of a card answered.
struct CardQuery {
    int32_t result = 0;
    uint32_t deviceId = 0;
    uint32_t nameSize = kCardNameCapacity;
    uint32_t lastError = 0; // read only after a failed query
};

// Asks the library for card `card` as the window does: `deviceId` (0) and a name size of
// kCardNameCapacity on entry, the name into `name`, kCardNameCapacity zero-filled bytes.
CardQuery QueryCard(const DriverFunctions &driver, int32_t card, char *name, uint32_t deviceId = 0);

// The line of card `card` in the device list, from the outcome of its query.
std::string DeviceLine(int32_t card, int32_t queryResult, uint32_t deviceId, uint32_t nameSize,
                       const char (&name)[kCardNameCapacity]);

// Hands each card index that is listed of `count`, the count the library gave, in order, to
// `queryCard`: the one loop of the window's listing, the probe's cards and watch, and its checks.
void ForEachListedCard(int32_t count, const std::function<void(int32_t card)> &queryCard);

// Asks the library for its cards and hands each line, in card order, to `appendLine`. A count
// above kMostListedCards ends the listing after that many lines with a std::length_error that
// says so, as a listing that is interrupted ends.
void ListCards(const DriverFunctions &driver,
               const std::function<void(const std::string &)> &appendLine);

} // namespace quorvel::driver
