/*
 * Bounds the program's exit against a driver library that hangs or crashes, and ends subscriptions
 * on exits that bypass the window's destruction. An atexit handler reads two file-level pointers,
 * set only while a SubscriptionsEndAtExit lives, and runs BoundShutdown, FormDestroy and GuardExit
 * in that order.
 */
#include "termination.h"

#include "driver_functions.h"
#include "main_form.h"
#include "quorvel/termination_signals.h"

#include <QApplication>

#include <cstdlib>

namespace quorvel::app {

namespace {

constexpr const char *kHungText =
    "quorvel: the driver library held the exit up for 2 s; exited without waiting for it\n";

// The driver table's own unsubscribe, saved by BoundShutdown so that the wrapper can call through
// to it.
decltype(&::IRQMsgUnsubscribe) unsubscribeAtExit = nullptr;

// Each unsubscribe call of the shutdown gets the whole bound, so that a long shutdown that goes on
// is never cut short.
int32_t unsubscribeWithinBound(int32_t card, HWND window) {
    driver::RestartExitBound();
    return unsubscribeAtExit(card, window);
}

TMainForm *windowAtExit = nullptr;
driver::DriverFunctions *driverAtExit = nullptr;

void endWindowsSubscriptions() {
    if (!windowAtExit)
        return;
    BoundShutdown(kLostDisplayStatus, *driverAtExit);
    windowAtExit->FormDestroy(windowAtExit);
    GuardExit(kLostDisplayStatus);
}

} // namespace

SubscriptionsEndAtExit::SubscriptionsEndAtExit(TMainForm &window, driver::DriverFunctions &driver) {
    // Registered on the first construction only; the static keeps later guards from adding the
    // handler again.
    [[maybe_unused]] static const bool registered = std::atexit(endWindowsSubscriptions) == 0;
    windowAtExit = &window;
    driverAtExit = &driver;
}

SubscriptionsEndAtExit::~SubscriptionsEndAtExit() {
    windowAtExit = nullptr;
    driverAtExit = nullptr;
}

void EndSubscriptionsOnTermination() {
    if (!platform::CatchTerminationSignals({.defaultActionAfterFirst = true}))
        return;
    platform::OnTerminationRequest(qApp, [] { QApplication::closeAllWindows(); });
}

void BoundShutdown(int status, driver::DriverFunctions &driver) {
    driver::BoundExit(status, kHungText);
    // The check keeps a second call from saving the wrapper as the original, which would make the
    // wrapper call itself.
    if (driver.IRQMsgUnsubscribe != unsubscribeWithinBound) {
        unsubscribeAtExit = driver.IRQMsgUnsubscribe;
        driver.IRQMsgUnsubscribe = unsubscribeWithinBound;
    }
}

void GuardExit(int status) {
    driver::GuardUnloadAtExit(
        status, kHungText,
        "quorvel: the driver library crashed as the program ended; exited without it\n", false);
}

} // namespace quorvel::app
