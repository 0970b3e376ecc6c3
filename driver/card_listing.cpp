/*
 * Builds the device list's lines from what the driver library answers for each card, and runs the
 * single loop over listed card indices that its callers share. ListCards drives it: for each
 * listed index, QueryCard fills a fresh name buffer and DeviceLine formats the outcome.
 */
#include "card_listing.h"

#include "quorvel_messages.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace quorvel::driver {

std::string DeviceLine(int32_t card, int32_t queryResult, uint32_t deviceId, uint32_t nameSize,
                       const char (&name)[kCardNameCapacity]) {
    std::string line = "[" + std::to_string(card) + "] ";
    if (queryResult == 0)
        return line + "???";
    if (nameSize == 0) {
        line += "???";
    } else {
        // A size beyond the buffer is read as the whole buffer, never past it.
        const uint32_t length = std::min(nameSize, kCardNameCapacity) - 1;
        // nameSize counts the terminating null, so a size of 6 appends 5 characters.
        line.append(name, length);
    }
    char id[16];
    // E.g. deviceId 0x1A gives "(001A)", appended with no space after the name.
    std::snprintf(id, sizeof id, "(%04X)", deviceId);
    return line + id;
}

CardQuery QueryCard(const DriverFunctions &driver, int32_t card, char *name, uint32_t deviceId) {
    CardQuery query;
    query.deviceId = deviceId;
    query.result = driver.QueryCardInfo(card, &query.deviceId, nullptr, &query.nameSize, name);
    // lastError is taken right after the failing call, before anything else can change it.
    if (query.result == 0)
        query.lastError = GetLastError();
    return query;
}

void ForEachListedCard(int32_t count, const std::function<void(int32_t card)> &queryCard) {
    const int32_t listed = ListedCardCount(count);
    for (int32_t card = 0; card < listed; ++card)
        queryCard(card);
}

void ListCards(const DriverFunctions &driver,
               const std::function<void(const std::string &)> &appendLine) {
    const int32_t count = driver.GetNumCards();
    ForEachListedCard(count, [&](int32_t card) {
        // Zero-filled afresh for each card, so a shorter name never shows what a previous card
        // left behind.
        char name[kCardNameCapacity] = {};
        const CardQuery query = QueryCard(driver, card, name);
        appendLine(DeviceLine(card, query.result, query.deviceId, query.nameSize, name));
    });
    // Thrown only after the listed lines have been handed to appendLine.
    if (count > kMostListedCards)
        throw std::length_error("The driver library reports " + std::to_string(count) +
                                " cards; the first " + std::to_string(kMostListedCards) +
                                " are listed");
}

} // namespace quorvel::driver
