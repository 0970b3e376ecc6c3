/*
 * Turns SIGTERM, SIGINT and SIGHUP into event-loop work: the signal handler only counts the
 * request and writes one byte into a non-blocking pipe, and a socket notifier on the pipe's read
 * end drains it and runs the reaction. CatchTerminationSignals must run first, since it makes the
 * pipe that OnTerminationRequest watches.
 */
#include "quorvel/termination_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <utility>

namespace quorvel::platform {

namespace {

// Set before the handler is installed and only read by it.
int requestPipe[2] = {-1, -1};
std::atomic<RepeatedRequestHandler> repeatedRequestHandler{nullptr};
// Lock-free, so that the handler may change it.
std::atomic<int> requests{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<RepeatedRequestHandler>::is_always_lock_free);

extern "C" void onTerminationSignal(int signal) {
    const int saved = errno;
    // fetch_add returns the count before this request, so the first request sees 0 and only later
    // ones reach the repeated-request handler.
    if (requests.fetch_add(1) > 0) {
        if (const RepeatedRequestHandler repeated = repeatedRequestHandler.load())
            repeated(signal);
    }
    const char request = 1;
    // The pipe is non-blocking, so a full pipe drops the byte instead of hanging the handler; the
    // count still grows, and a byte already waiting wakes the loop.
    [[maybe_unused]] const ssize_t written = write(requestPipe[1], &request, 1);
    errno = saved;
}

} // namespace

bool CatchTerminationSignals(const TerminationHandling &handling) {
    if (pipe2(requestPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    requests = 0;
    repeatedRequestHandler = handling.onRepeatedRequest;
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action once the handler has run, so the same signal again
    // ends the process.
    action.sa_flags =
        static_cast<int>(SA_RESTART | (handling.defaultActionAfterFirst ? SA_RESETHAND : 0));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaction(signal, &action, nullptr);
    return true;
}

int TerminationRequestCount() {
    return requests.load();
}

QSocketNotifier *OnTerminationRequest(QObject *owner, std::function<void()> react) {
    auto *notifier = new QSocketNotifier(requestPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [react = std::move(react)] {
        char drained[16];
        // Reads until the pipe is empty, so several requests that came together run react once and
        // leave nothing to wake the notifier again.
        while (read(requestPipe[0], drained, sizeof drained) > 0) {
        }
        react();
    });
    return notifier;
}

} // namespace quorvel::platform
