// The lines of a recording as the writer writes them.

#include "recording.h"

#include "hex_digits.h"

#include <array>

namespace quorvel::recording {

namespace {

// std::to_string writes an integer with no fraction or exponent, the only kind of number a
// recording's reader takes.
std::string number(int64_t value) {
    return std::to_string(value);
}

std::string jsonString(std::string_view text) {
    std::string quoted = "\"";
    quoted += text;
    return quoted + '"';
}

// One line: each key of its kind with its value, already written as JSON, in the keys' order.
template <size_t N>
std::string objectLine(const std::array<std::string_view, N> &keys,
                       const std::array<std::string, N> &values) {
    // For keys a and b with values 1 and "x", this builds {"a":1,"b":"x"} followed by a line feed.
    std::string line = "{";
    for (size_t i = 0; i < N; ++i) {
        // Writing the comma before every key but the first leaves no comma at the end.
        if (i > 0)
            line += ',';
        line += jsonString(keys[i]);
        line += ':';
        line += values[i];
    }
    // The line feed ends each line; a reader reports a last line without one as cut short.
    return line + "}\n";
}

} // namespace

std::string HeaderLine() {
    return objectLine<2>(kHeaderKeys, {jsonString(kFormatName), number(kFormatVersion)});
}

std::string CardsLine(int32_t count) {
    return objectLine<2>(kCardsKeys, {jsonString(type::kCards), number(count)});
}

std::string CardLine(int32_t index, const CardRecord &card) {
    // A result of 0 marks a card that could not be described. It gets four keys, with lastError in
    // place of the device id, the name size and the name.
    if (card.result == 0) {
        return objectLine<4>(kFailedCardKeys, {jsonString(type::kCard), number(index),
                                               number(card.result), number(card.lastError)});
    }
    // The name's bytes are seen as unsigned bytes for the hex text. The reader checks that there
    // are nameSize - 1 of them.
    const auto *name = reinterpret_cast<const uint8_t *>(card.name.data());
    return objectLine<6>(kDescribedCardKeys,
                         {jsonString(type::kCard), number(index), number(card.result),
                          number(card.deviceId), number(card.nameSize),
                          jsonString(text::HexBytes({name, card.name.size()}))});
}

std::string SubscriptionLine(const SubscriptionRecord &subscription) {
    return objectLine<6>(kSubscriptionKeys,
                         {jsonString(type::kSubscription), number(subscription.id),
                          number(subscription.card), number(subscription.ppis),
                          number(subscription.context), number(subscription.us)});
}

std::string NotificationLine(int64_t us, uint32_t subscriptionId,
                             const MessageParameters &parameters, std::span<const uint8_t> bytes) {
    // wParam goes through std::to_string so that a 64-bit unsigned value is written as it is and
    // not through number's int64_t. The reader checks that the hex bytes come to three per PPI of
    // the subscription.
    return objectLine<6>(kNotificationKeys,
                         {jsonString(type::kNotification), number(us), number(subscriptionId),
                          std::to_string(parameters.wParam), number(parameters.lParam),
                          jsonString(text::HexBytes(bytes))});
}

} // namespace quorvel::recording
