#pragma once

#include "conversions.h"
#include "subscription_controls.h"

namespace quorvel::subscriptions {

// Subscribes the selected card with the typed PPI count.
void SubscribeCommand(const SubscriptionControls &controls);
// Ends the selected subscription.
void UnsubscribeCommand(const SubscriptionControls &controls);
// Ends every subscription of `subscriptions`, in order and without reports, and empties it.
void ShutdownCommand(SubscriptionRegistry &subscriptions, const driver::DriverFunctions &driver);

} // namespace quorvel::subscriptions
