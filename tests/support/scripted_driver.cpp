/*
 * Implements the scripted driver as one function-local static object whose four free functions
 * make up the table handed to the window. Each function appends its call to `calls` before it
 * looks at the script fields, so refused and failed calls are recorded too. install() resets the
 * whole object by assigning a fresh one, which drops earlier callbacks, calls and subscriptions,
 * and then refills `functions`. interrupt() and touch() act as the driver: they write into the
 * program's subscription buffer and then post AM_GotIRQ to the subscribed window.
 */
#include "scripted_driver.h"

#include "mirdax.h"
#include "quorvel_limits.h"
#include "quorvel_messages.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace quorvel::testing {

namespace {

// install() reassigns this object rather than recreating it, so references returned by earlier
// installs stay valid.
ScriptedDriver &script() {
    static ScriptedDriver driver;
    return driver;
}

int32_t getNumCards() {
    script().calls.push_back({.function = "GetNumCards"});
    return script().cardCount;
}

int32_t queryCardInfo(int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                      char *name) {
    ScriptedDriver &s = script();
    s.calls.push_back({.function = "QueryCardInfo", .card = card});
    // Runs before `answerQuery` and `cards`, so a throw here leaves every out-parameter unwritten.
    if (s.beforeQuery)
        s.beforeQuery(card);
    if (s.answerQuery)
        return s.answerQuery(card, deviceId, reserved, nameSize, name);
    // A negative or too-large index returns 0 and writes nothing.
    if (card < 0 || static_cast<std::size_t>(card) >= s.cards.size())
        return 0;
    const ScriptedDriver::Card &answer = s.cards[static_cast<std::size_t>(card)];
    if (answer.result == 0)
        return 0;
    *deviceId = answer.deviceId;
    *nameSize = answer.nameSize;
    // At most kCardNameCapacity bytes are copied, so a longer scripted name is cut.
    std::memcpy(name, answer.name.data(),
                std::min<std::size_t>(answer.name.size(), quorvel::kCardNameCapacity));
    return answer.result;
}

int32_t subscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                      uint32_t ppiCount, uint8_t *data) {
    ScriptedDriver &s = script();
    s.calls.push_back({"IRQMsgSubscribeData", card, window, message, context, ppiCount, data});
    // A refusal sets the scripted last error and returns 0 without adding a subscription.
    if (s.refuseSubscribe) {
        SetLastError(s.subscribeError);
        return 0;
    }
    s.subscriptions.push_back({card, window, context, ppiCount, data});
    return 1;
}

int32_t unsubscribe(int32_t card, HWND window) {
    ScriptedDriver &s = script();
    s.calls.push_back({.function = "IRQMsgUnsubscribe", .card = card, .window = window});
    if (s.refuseUnsubscribe) {
        SetLastError(s.unsubscribeError);
        return 0;
    }
    // Removes every subscription that matches both card and window, so duplicates go together; it
    // still returns 1 when none match.
    std::erase_if(s.subscriptions, [&](const ScriptedDriver::Subscription &sub) {
        return sub.card == card && sub.window == window;
    });
    return 1;
}

} // namespace

ScriptedDriver &ScriptedDriver::install() {
    script() = ScriptedDriver{};
    script().functions = {getNumCards, queryCardInfo, subscribeData, unsubscribe};
    return script();
}

std::vector<ScriptedDriver::Call> ScriptedDriver::callsOf(const std::string &function) const {
    std::vector<Call> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [&](const Call &call) { return call.function == function; });
    return found;
}

int32_t ScriptedDriver::interrupt(std::size_t which, uint8_t seed) {
    // at() throws std::out_of_range for a bad index. The buffer gets three bytes per PPI, wrapping
    // past FF: ppiCount 2 and seed 0xFE give FE FF 00 01 02 03.
    const Subscription &sub = subscriptions.at(which);
    for (uint32_t i = 0; i < 3 * sub.ppiCount; ++i)
        std::atomic_ref<uint8_t>(sub.data[i])
            .store(static_cast<uint8_t>(seed + i), std::memory_order_relaxed);
    return PostMessageA(sub.window, AM_GotIRQ, sub.context, seed);
}

int32_t ScriptedDriver::touch(const Subscription &subscription, uint8_t value) {
    // With ppiCount 0 nothing is written, but the message is still posted.
    if (subscription.ppiCount > 0)
        std::atomic_ref<uint8_t>(subscription.data[0]).store(value, std::memory_order_relaxed);
    return PostMessageA(subscription.window, AM_GotIRQ, subscription.context, value);
}

} // namespace quorvel::testing
