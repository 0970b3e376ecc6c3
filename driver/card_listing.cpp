#include "card_listing.h"

#include <algorithm>
#include <cstdio>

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
        line.append(name, length);
    }
    char id[16];
    std::snprintf(id, sizeof id, "(%04X)", deviceId);
    return line + id;
}

void ListCards(const DriverFunctions &driver,
               const std::function<void(const std::string &)> &appendLine) {
    const int32_t count = driver.GetNumCards();
    for (int32_t card = 0; card < count; ++card) {
        uint32_t deviceId = 0;
        uint32_t nameSize = kCardNameCapacity;
        char name[kCardNameCapacity] = {};
        const int32_t result = driver.QueryCardInfo(card, &deviceId, nullptr, &nameSize, name);
        appendLine(DeviceLine(card, result, deviceId, nameSize, name));
    }
}

} // namespace quorvel::driver
