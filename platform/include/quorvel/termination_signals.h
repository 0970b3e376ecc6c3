#pragma once

#include <functional>

class QObject;
class QSocketNotifier;

namespace quorvel::platform {

// Runs inside the signal handler, so it may call only async-signal-safe functions.
using RepeatedRequestHandler = void (*)(int signal);

// How a program takes requests to end it after the first.
struct TerminationHandling {
    // The same signal again gets the system's default action: it ends the process at once.
    bool defaultActionAfterFirst = false;
    // Called for every request after the first, before it is passed on like the first.
    RepeatedRequestHandler onRepeatedRequest = nullptr;
};

// Catches the requests to end the process: SIGTERM, SIGINT and SIGHUP. A signal handler may do
// next to nothing, so it counts the request and writes one byte to a pipe, which an event loop
// reads (OnTerminationRequest). False when the pipe cannot be made; then nothing is caught.
// Called once per process; a later call starts afresh.
bool CatchTerminationSignals(const TerminationHandling &handling);

// The requests caught so far; safe to read on any thread, so that a request that comes before
// the event loop runs is never missed.
int TerminationRequestCount();

// Runs `react` from the event loop of the calling thread after requests have come: once for the
// requests that came since it last ran. The notifier that does so is a child of `owner`; with no
// owner, the caller deletes it. After CatchTerminationSignals only.
QSocketNotifier *OnTerminationRequest(QObject *owner, std::function<void()> react);

} // namespace quorvel::platform
