#pragma once

// What the fuzz entry points share: a check that ends the run with its reason, for libFuzzer to
// report and keep the input, or for the replay to fail on.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

[[noreturn]] inline void Fail(const char *condition, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: does not hold: %s\n", file, line, condition);
    std::abort();
}

// Whether an exception's message is `expected`, as far as a C string can carry it: up to its first
// zero character.
inline bool IsMessage(const char *what, const std::string &expected) {
    return std::string_view(what) == std::string_view(expected).substr(0, expected.find('\0'));
}

} // namespace quorvel::fuzz

#define QUORVEL_FUZZ_CHECK(condition)                                                              \
    ((condition) ? void() : quorvel::fuzz::Fail(#condition, __FILE__, __LINE__))
