#include "quorvel/handler_boundary.h"

#include <cstdio>
#include <exception>
#include <new>
#include <utility>

namespace quorvel::platform {

namespace {

FailureReporter &installedReporter() {
    static FailureReporter reporter;
    return reporter;
}

void report(const std::string &message) noexcept {
    try {
        if (const auto &reporter = installedReporter()) {
            reporter(message);
            return;
        }
    } catch (...) {
        // A reporter that fails itself leaves only standard error.
    }
    std::fprintf(stderr, "%s\n", message.c_str());
}

} // namespace

void SetFailureReporter(FailureReporter reporter) {
    installedReporter() = std::move(reporter);
}

void RunHandler(const std::function<void()> &handler) noexcept {
    try {
        handler();
    } catch (const std::bad_alloc &) {
        report("Out of memory");
    } catch (const std::exception &failure) {
        report(failure.what());
    } catch (...) {
        report("Unknown failure");
    }
}

} // namespace quorvel::platform
