#pragma once

namespace quorvel::driver {
struct DriverFunctions;
}

namespace quorvel::app {

class TMainForm;

// The status with which the toolkit ends the process when it loses its display.
inline constexpr int kLostDisplayStatus = 1;

// A request to end the program (SIGTERM, SIGINT, SIGHUP) closes every window, open message boxes
// included, as the close button closes the main window: the program then ends its subscriptions
// in registry order and exits with 0. A second request of the same kind ends the process at once.
// Called once, after the driver library is loaded and the application object exists.
void EndSubscriptionsOnTermination();

// While it lives, an exit of the process that does not come through the window's destruction, as
// when the toolkit loses its display, first ends the subscriptions the window still has, with
// `driver`, its table, bounded as the window's close is (the status kept on a hang or a crash is
// kLostDisplayStatus). Made after the driver library is loaded, so that this runs before the
// library's own clean-up at exit; one at a time.
class SubscriptionsEndAtExit {
public:
    SubscriptionsEndAtExit(TMainForm &window, driver::DriverFunctions &driver);
    ~SubscriptionsEndAtExit();
    SubscriptionsEndAtExit(const SubscriptionsEndAtExit &) = delete;
    SubscriptionsEndAtExit &operator=(const SubscriptionsEndAtExit &) = delete;
};

// From here on the process ends with `status`, whatever the driver library's threads hold: each
// unsubscribe call that `driver` makes from now on gets driver::kExitLimitSeconds, and a hang is
// cut short with one line on standard error that says so. Called once, when the window closes,
// before it ends its subscriptions.
void BoundShutdown(int status, driver::DriverFunctions &driver);

// From here on the process ends with `status` within driver::kExitLimitSeconds, whatever the
// clean-up at exit does: a driver library whose unload hangs or crashes is cut short, with one
// line on standard error that says so. Called once, when every subscription has ended.
void GuardExit(int status);

} // namespace quorvel::app
