#pragma once

#include "quorvel/message_receiver.h"

#include <QFrame>

#include <cstdint>

namespace quorvel::subscriptions {

class SubscriptionWindow;

// The hidden receiver of one subscription's notifications. It finds its subscription by looking
// itself up in the registry; it holds no reference to it.
class TSubscribePanel final : public QFrame, public platform::MessageReceiver {
public:
    explicit TSubscribePanel(SubscriptionWindow &owner);
    ~TSubscribePanel() override;

    // Nonzero, and unique among the panels that exist: the subscription's context for the
    // driver library and the number at the end of its line.
    uint32_t identity() const { return identity_; }

    // Makes `parent` the panel's parent, at its top edge and as wide as it.
    void placeIn(QWidget &parent);

    intptr_t receiveMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    // The notification handler: refreshes the subscription's line in place, or reports that no
    // subscription has this panel. While that report is open, further notifications to this
    // panel add no box of their own: a queue full of late notifications would otherwise nest
    // one box in another without bound.
    void AMGotIRQ();

private:
    SubscriptionWindow &owner_;
    const uint32_t identity_;
    bool reportingNotFound_ = false;
};

} // namespace quorvel::subscriptions
