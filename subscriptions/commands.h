#pragma once

#include <cstdint>

namespace quorvel::subscriptions {

class SubscriptionWindow;

// The PPI counts a capture buffer can serve: three bytes each within a signed 32-bit size.
inline constexpr int32_t kMaxPpiCount = 715827882;

// Subscribes the selected card with the typed PPI count.
void SubscribeCommand(SubscriptionWindow &window);
// Ends the selected subscription.
void UnsubscribeCommand(SubscriptionWindow &window);
// Ends every registered subscription, in order and without reports, and empties the registry.
void ShutdownCommand();

} // namespace quorvel::subscriptions
