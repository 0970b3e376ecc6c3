#pragma once

#include "driver_functions.h"

#include <cstdint>
#include <functional>
#include <string>

namespace quorvel::driver {

// The capacity of the name buffer given to the driver library.
inline constexpr uint32_t kCardNameCapacity = 256;

// The most cards that are listed and queried. No machine holds more cards than this; a count
// above it is a fault of the library, and the cards past it are left out and said to be.
inline constexpr int32_t kMostListedCards = 65536;

// The line of card `card` in the device list, from the outcome of its query.
std::string DeviceLine(int32_t card, int32_t queryResult, uint32_t deviceId, uint32_t nameSize,
                       const char (&name)[kCardNameCapacity]);

// Asks the library for its cards and hands each line, in card order, to `appendLine`.
void ListCards(const DriverFunctions &driver,
               const std::function<void(const std::string &)> &appendLine);

} // namespace quorvel::driver
