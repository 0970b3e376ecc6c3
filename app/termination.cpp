#include "termination.h"

#include "commands.h"
#include "driver_functions.h"
#include "quorvel/termination_signals.h"

#include <QApplication>

#include <cstdlib>

namespace quorvel::app {

namespace {

void endRegisteredSubscriptions() {
    subscriptions::ShutdownCommand();
}

} // namespace

void EndSubscriptionsOnTermination() {
    // Registered after the driver library was loaded, so it runs before the library's own
    // clean-up at exit; after a normal shutdown it finds the registry empty.
    std::atexit(endRegisteredSubscriptions);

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
