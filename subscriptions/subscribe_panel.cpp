#include "subscribe_panel.h"

#include "line_text.h"
#include "mirdax.h"
#include "subscription_data.h"
#include "subscription_list.h"

#include <unordered_set>

namespace quorvel::subscriptions {

namespace {

// Identities of the panels that exist now. Addresses here are 64 bits wide, so identities are
// counted out instead, skipping 0 and any still in use.
std::unordered_set<uint32_t> &identitiesInUse() {
    static std::unordered_set<uint32_t> inUse;
    return inUse;
}

uint32_t takeIdentity() {
    static uint32_t last = 0;
    auto &inUse = identitiesInUse();
    do {
        ++last;
    } while (last == 0 || inUse.contains(last));
    inUse.insert(last);
    return last;
}

constexpr int kPanelHeight = 41;

} // namespace

TSubscribePanel::TSubscribePanel(QListWidget &subList, const SubscriptionRegistry &subscriptions,
                                 MessageBoxRoutine showMessageBox)
    : subList_(subList), subscriptions_(subscriptions), showMessageBox_(showMessageBox),
      identity_(takeIdentity()) {
    setFrameStyle(QFrame::Panel | QFrame::Raised);
}

TSubscribePanel::~TSubscribePanel() {
    identitiesInUse().erase(identity_);
}

void TSubscribePanel::placeIn(QWidget &parent) {
    setParent(&parent);
    setGeometry(0, 0, parent.width(), kPanelHeight);
}

intptr_t TSubscribePanel::receiveMessage(uint32_t message, uintptr_t, intptr_t) {
    if (message == AM_GotIRQ)
        AMGotIRQ();
    return 0;
}

void TSubscribePanel::AMGotIRQ() {
    if (const auto position = subscriptions_.findByIdentity(identity_);
        position && subscriptions_.at(*position)->Panel == this) {
        // Nothing is painted within a step of delivery, so when this panel gets the same
        // notification again later in the step, that one shows the buffer as it is then, and
        // this one would show nothing more.
        if (!sameMessageFollows())
            RefreshSubscriptionLine(subList_, *position, *subscriptions_.at(*position));
        return;
    }
    if (notFoundReported_)
        return;
    notFoundReported_ = true;
    showMessageBox_("Context <" + IdentityText(identity_) + "> not found.", "AM_GotIRQ Error",
                    kWarningBoxFlags);
}

} // namespace quorvel::subscriptions
