#pragma once

// The library as the probe's own commands, cards and watch, meet it: loaded in the probe's
// process as the window loads it, and its cards listed as the window lists them at start, each
// call a step that a hang is reported at.

#include "card_listing.h"
#include "driver_functions.h"

#include <cstdint>
#include <functional>

namespace quorvel::probe {

// What one query of a card gave, asked exactly as the window asks.
struct CardFacts : driver::CardQuery {
    int32_t card = 0;
    char name[kCardNameCapacity] = {};
};

// The cards as the window lists them at start: the count once, then every index in order, up to
// the most that are listed. Each card goes to `take` as it is queried; returns the count that
// the library gave.
int32_t ForEachCard(const driver::DriverFunctions &driver,
                    const std::function<void(const CardFacts &)> &take);

// Says how many cards an absurd count left out; false when it left out none.
bool ReportLeftOut(int32_t count, bool json);

// A replay that the simulated library refuses leaves it with no card to offer: the probe reads
// the recording first, so that such a run ends as one whose file cannot be read. False, having
// said why, when the recording to replay cannot be played.
bool ReplayReadable();

// Loads the library; false, having said why, when it cannot be loaded.
bool LoadOrReport(driver::DriverFunctions &driver);

} // namespace quorvel::probe
