#include "termination.h"

#include "driver_functions.h"
#include "main_form.h"
#include "quorvel/termination_signals.h"

#include <QApplication>

#include <cstdlib>

namespace quorvel::app {

namespace {

TMainForm *windowAtExit = nullptr;

void endWindowsSubscriptions() {
    if (windowAtExit)
        windowAtExit->FormDestroy(windowAtExit);
}

} // namespace

SubscriptionsEndAtExit::SubscriptionsEndAtExit(TMainForm &window) {
    [[maybe_unused]] static const bool registered = std::atexit(endWindowsSubscriptions) == 0;
    windowAtExit = &window;
}

SubscriptionsEndAtExit::~SubscriptionsEndAtExit() {
    windowAtExit = nullptr;
}

void EndSubscriptionsOnTermination() {
    if (!platform::CatchTerminationSignals({.defaultActionAfterFirst = true}))
        return;
    platform::OnTerminationRequest(qApp, [] { QApplication::closeAllWindows(); });
}

void GuardExit(int status) {
    driver::GuardUnloadAtExit(
        status, "quorvel: unloading the driver library did not end; exited without it\n",
        "quorvel: unloading the driver library crashed; exited without it\n", false);
}

} // namespace quorvel::app
