/*
 * Runs handlers so that no exception escapes them. Each failure becomes a one-line message for the
 * installed reporter, or for standard error when no reporter is set or the reporter throws. An
 * out-of-memory failure first frees the block set aside by ReserveMemoryForReports, which gives
 * the report room to allocate.
 */
#include "quorvel/handler_boundary.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <utility>

namespace quorvel::platform {

namespace {

FailureReporter &installedReporter() {
    static FailureReporter reporter;
    return reporter;
}

struct Release {
    void operator()(void *memory) const { std::free(memory); }
};
// Allocated and never written, so it takes address space but no pages.
std::unique_ptr<void, Release> &memoryReserve() {
    static std::unique_ptr<void, Release> reserve;
    return reserve;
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

void ReserveMemoryForReports(std::size_t bytes) {
    memoryReserve().reset(std::malloc(bytes));
}

void RunHandler(const std::function<void()> &handler) noexcept {
    try {
        handler();
    } catch (const std::bad_alloc &) {
        // The reserve is freed before reporting so that the reporter has memory to work with; a
        // later bad_alloc finds it empty and frees nothing.
        memoryReserve().reset();
        report("Out of memory");
    } catch (const std::exception &failure) {
        report(failure.what());
    } catch (...) {
        report("Unknown failure");
    }
}

} // namespace quorvel::platform
