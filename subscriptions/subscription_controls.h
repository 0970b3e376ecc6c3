#pragma once

#include "driver_functions.h"
#include "quorvel/message_box_styles.h"

#include <cstdint>
#include <string>

class QLineEdit;
class QListWidget;
class QWidget;

namespace quorvel::subscriptions {

class SubscriptionRegistry;

// Shows a modal message box and returns the identifier of the button pressed: the program's
// ShowMessageBox, which lives with the window above this code.
using MessageBoxRoutine = int32_t (*)(const std::string &text, const std::string &caption,
                                      int32_t flags);

// The style of every warning the subscription code shows: exclamation icon, one OK button.
inline constexpr int32_t kWarningBoxFlags = platform::MB_ICONEXCLAMATION | platform::MB_OK;

// What the subscribe and unsubscribe commands use of the main window.
struct SubscriptionControls {
    QListWidget &deviceList;
    QListWidget &subList;
    const QLineEdit &ppisEdit;
    QWidget &panelParent; // the hidden parent of every receiver panel; destroyed with the window
    MessageBoxRoutine showMessageBox;
    SubscriptionRegistry &subscriptions; // the window's: line i of subList shows record i
    const driver::DriverFunctions &driver;
};

} // namespace quorvel::subscriptions
