#pragma once

#include <functional>
#include <string>

namespace quorvel::platform {

// Receives the message of a failure that escaped an event handler.
using FailureReporter = std::function<void(const std::string &message)>;

// The program installs one reporter; without one, failures are written to standard error.
void SetFailureReporter(FailureReporter reporter);

// Runs one event handler. A failure that escapes it ends the handler there and is handed to the
// reporter; nothing is thrown on into the event loop.
void RunHandler(const std::function<void()> &handler) noexcept;

} // namespace quorvel::platform
