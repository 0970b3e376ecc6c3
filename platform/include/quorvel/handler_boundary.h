#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quorvel::platform {

// Receives the message of a failure that escaped an event handler.
using FailureReporter = std::function<void(const std::string &message)>;

// The program installs one reporter; without one, failures are written to standard error.
void SetFailureReporter(FailureReporter reporter);

// Holds `bytes` of memory back, untouched, until a handler runs out of memory: they are given back
// before that failure is reported, so that the report and the window it returns to can still be
// made. One reserve serves the first shortage; a later one is reported without it.
void ReserveMemoryForReports(std::size_t bytes);

// Runs one event handler. A failure that escapes it ends the handler there and is handed to the
// reporter; nothing is thrown on into the event loop.
void RunHandler(const std::function<void()> &handler) noexcept;

} // namespace quorvel::platform
