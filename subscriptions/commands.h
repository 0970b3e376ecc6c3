#pragma once

#include "subscription_controls.h"

#include <cstdint>
#include <limits>

namespace quorvel::subscriptions {

// The largest PPI count whose capture buffer, three bytes per PPI, still has a size that a signed
// 32-bit number holds.
inline constexpr int32_t kMaxPpiCount = std::numeric_limits<int32_t>::max() / 3;

// Subscribes the selected card with the typed PPI count.
void SubscribeCommand(const SubscriptionControls &controls);
// Ends the selected subscription.
void UnsubscribeCommand(const SubscriptionControls &controls);
// Ends every registered subscription, in order and without reports, and empties the registry.
void ShutdownCommand();

} // namespace quorvel::subscriptions
