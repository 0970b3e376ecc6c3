// A driver library for the whole-process benchmarks: one card whose single subscription gets a
// fixed number of notifications from a thread of the library's own, as fast as the program takes
// them. Each notification writes every byte of the buffer, then posts; a post that meets a full
// queue waits a moment and is offered again, so every notification is delivered once.
//
// QUORVEL_BENCH_NOTIFICATIONS: how many (default 100000). QUORVEL_BENCH_PERIOD_US: microseconds
// from one notification to the next (default 0: each as soon as the last is posted).
// QUORVEL_BENCH_DONE: a file that gets the line "posted N" once the last one is posted.

#pragma GCC visibility push(default)
#include "mirdax.h"
#pragma GCC visibility pop

#include "quorvel_messages.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t kCardPpis = 200000;
constexpr auto kFullQueuePause = std::chrono::microseconds(200);

uint64_t setting(const char *name, uint64_t otherwise) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : otherwise;
}

void post(HWND window, uint32_t message, uint32_t context, uint8_t *data, size_t size,
          uint64_t count, const std::atomic<bool> &stop) {
    const auto period = std::chrono::microseconds(setting("QUORVEL_BENCH_PERIOD_US", 0));
    auto next = std::chrono::steady_clock::now();
    for (uint64_t n = 1; n <= count && !stop.load(std::memory_order_relaxed); ++n) {
        if (period.count() > 0) {
            next += period;
            std::this_thread::sleep_until(next);
        }
        for (size_t i = 0; i < size; ++i) {
            std::atomic_ref<uint8_t>(data[i]).store(static_cast<uint8_t>(n + i),
                                                    std::memory_order_relaxed);
        }
        while (!PostMessageA(window, message, context, static_cast<intptr_t>(n))) {
            if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA || stop.load())
                return;
            std::this_thread::sleep_for(kFullQueuePause);
        }
    }
    if (const char *done = std::getenv("QUORVEL_BENCH_DONE"); done && *done) {
        if (std::FILE *file = std::fopen(done, "w")) {
            std::fprintf(file, "posted %llu\n", static_cast<unsigned long long>(count));
            std::fclose(file);
        }
    }
}

struct Poster {
    std::mutex mutex;
    HWND window = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;

    void end() {
        stop = true;
        if (thread.joinable())
            thread.join();
        window = nullptr;
        stop = false;
    }
    ~Poster() { end(); }
};

Poster poster;

} // namespace

int32_t GetNumCards(void) {
    return 1;
}

int32_t QueryCardInfo(int32_t card, uint32_t *deviceId, void *, uint32_t *nameSize, char *name) {
    if (card != 0 || !deviceId || !nameSize || !name) {
        SetLastError(87);
        return 0;
    }
    constexpr char kName[] = "Bench card";
    *deviceId = 0xBE7C;
    if (*nameSize < sizeof kName) {
        SetLastError(122);
        return 0;
    }
    std::memcpy(name, kName, sizeof kName);
    *nameSize = sizeof kName;
    return 1;
}

int32_t IRQMsgSubscribeData(int32_t card, HWND window, uint32_t message, uint32_t context,
                            uint32_t ppiCount, uint8_t *data) {
    std::lock_guard lock(poster.mutex);
    if (card != 0 || ppiCount > kCardPpis || (!data && ppiCount > 0) || poster.window) {
        SetLastError(87);
        return 0;
    }
    poster.window = window;
    poster.thread =
        std::thread(post, window, message, context, data, size_t{3} * ppiCount,
                    setting("QUORVEL_BENCH_NOTIFICATIONS", 100000), std::cref(poster.stop));
    return 1;
}

int32_t IRQMsgUnsubscribe(int32_t card, HWND window) {
    std::lock_guard lock(poster.mutex);
    if (card != 0 || window != poster.window) {
        SetLastError(1168);
        return 0;
    }
    poster.end();
    return 1;
}
