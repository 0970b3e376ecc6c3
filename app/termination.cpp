#include "termination.h"

#include "commands.h"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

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

void endRegisteredSubscriptions() {
    subscriptions::ShutdownCommand();
}

volatile sig_atomic_t guardedStatus = 0;

// Only what a signal handler may call.
[[noreturn]] void cutExitShort(const char *why) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, why, std::strlen(why));
    _exit(guardedStatus);
}

extern "C" void exitCrashed(int) {
    cutExitShort("quorvel: unloading the driver library crashed; exited without it\n");
}

} // namespace

void EndSubscriptionsOnTermination() {
    // Registered after the driver library was loaded, so it runs before the library's own
    // clean-up at exit; after a normal shutdown it finds the registry empty.
    std::atexit(endRegisteredSubscriptions);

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
    guardedStatus = status;
    std::fflush(nullptr);
    struct sigaction action = {};
    action.sa_handler = exitCrashed;
    sigemptyset(&action.sa_mask);
    // Not SIGABRT: an abort is a deliberate end, a sanitizer's report among them.
    for (const int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(crash, &action, nullptr);
    try {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(kExitLimitSeconds));
            cutExitShort("quorvel: unloading the driver library did not end; exited without it\n");
        }).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the exit goes on unguarded against a hang.
    }
}

} // namespace quorvel::app
