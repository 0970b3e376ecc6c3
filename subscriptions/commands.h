#pragma once

#include "conversions.h"
#include "subscription_controls.h"

namespace quorvel::subscriptions {

// Subscribes the selected card with the typed PPI count.
void SubscribeCommand(const SubscriptionControls &controls);
// Ends the selected subscription.
void UnsubscribeCommand(const SubscriptionControls &controls);
// Ends every registered subscription, in order and without reports, and empties the registry.
void ShutdownCommand();

} // namespace quorvel::subscriptions
