#pragma once

#include <cstdint>
#include <string>

class QListWidget;
class QString;
class QWidget;

namespace quorvel::subscriptions {

// What the subscription commands and the receiver panels need of the main window.
class SubscriptionWindow {
public:
    virtual QListWidget &deviceList() = 0;
    virtual QListWidget &subscriptionList() = 0;
    virtual QString ppiText() const = 0;
    // The hidden parent of every receiver panel; destroyed with the window.
    virtual QWidget &panelParent() = 0;
    // The identity of the selected subscription line, 0 when none is selected.
    virtual uint32_t SelectedContext() = 0;
    // Rebuilds the subscription list and selects the line of the panel with this identity.
    virtual void RefreshSubList(uint32_t selected) = 0;
    virtual int32_t showMessageBox(const std::string &text, const std::string &caption,
                                   int32_t flags) = 0;

protected:
    ~SubscriptionWindow() = default;
};

// The style of every warning the subscription code shows: exclamation icon, one OK button.
inline constexpr int32_t kWarningBoxFlags = 0x30;

} // namespace quorvel::subscriptions
