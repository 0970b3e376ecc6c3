#pragma once

#include "quorvel/message_receiver.h"
#include "subscription_controls.h"

#include <QFrame>

#include <cstdint>

namespace quorvel::subscriptions {

class SubscriptionRegistry;

// The hidden receiver of one subscription's notifications. It finds its subscription by looking
// itself up in the registry; it holds no reference to it.
class TSubscribePanel final : public QFrame, public platform::MessageReceiver {
public:
    // `subList` holds the subscription's line, `subscriptions` its record; `showMessageBox` shows
    // the not-found report. The registry outlives the panel.
    TSubscribePanel(QListWidget &subList, const SubscriptionRegistry &subscriptions,
                    MessageBoxRoutine showMessageBox);
    ~TSubscribePanel() override;

    // Nonzero, and unique among the panels that exist: the subscription's context for the
    // driver library and the number at the end of its line.
    uint32_t identity() const { return identity_; }

    // Makes `parent` the panel's parent, at its top edge and as wide as it.
    void placeIn(QWidget &parent);

    intptr_t receiveMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    // The notification handler: refreshes the subscription's line in place, or reports that no
    // subscription has this panel. That report comes once per panel: further notifications to it
    // change nothing and show nothing, since a library that goes on posting to an ended panel
    // would otherwise open box after box and the window could never be closed.
    void AMGotIRQ();

private:
    QListWidget &subList_;
    const SubscriptionRegistry &subscriptions_;
    const MessageBoxRoutine showMessageBox_;
    const uint32_t identity_;
    bool notFoundReported_ = false;
};

} // namespace quorvel::subscriptions
