#pragma once

#include <string>

namespace quorvel {

// What a step that can fail gives back: its value, or the message that says what went wrong.
// Outside the window every such step answers so: `return {.value = ...}` on success,
// `return {.error = "..."}` otherwise.
template <typename T = void> struct Result {
    T value{};
    std::string error{}; // empty on success

    bool ok() const { return error.empty(); }
};

// A step that gives nothing back but whether it failed.
template <> struct Result<void> {
    std::string error{}; // empty on success

    bool ok() const { return error.empty(); }
};

} // namespace quorvel
