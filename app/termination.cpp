#include "termination.h"

#include "driver_functions.h"
#include "main_form.h"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace quorvel::app {

namespace {

// A signal handler may do next to nothing: it writes one byte, and the user-interface thread
// reads it from its event loop.
int closeRequests[2] = {-1, -1};

extern "C" void requestClose(int) {
    const int saved = errno;
    const char request = 1;
    [[maybe_unused]] const ssize_t written = write(closeRequests[1], &request, 1);
    errno = saved;
}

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
    if (pipe2(closeRequests, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *requests = new QSocketNotifier(closeRequests[0], QSocketNotifier::Read, qApp);
    QObject::connect(requests, &QSocketNotifier::activated, qApp, [] {
        char drained[16];
        while (read(closeRequests[0], drained, sizeof drained) > 0) {
        }
        QApplication::closeAllWindows();
    });
    struct sigaction action = {};
    action.sa_handler = requestClose;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESTART | SA_RESETHAND);
    for (const int request : {SIGTERM, SIGINT, SIGHUP})
        sigaction(request, &action, nullptr);
}

void GuardExit(int status) {
    driver::GuardUnloadAtExit(
        status, "quorvel: unloading the driver library did not end; exited without it\n",
        "quorvel: unloading the driver library crashed; exited without it\n", false);
}

} // namespace quorvel::app
