#include "receivers.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <new>
#include <utility>

namespace quorvel::probe {

namespace {

// The guard pattern, drawn from the run's seed: no byte is zero, so a stray write of zeros shows,
// and a library cannot learn the values from one run to write them back in the next.
uint64_t guardSeed = 0;

uint8_t guardByte(std::size_t index) {
    const auto drawn =
        static_cast<uint8_t>(0xA5 ^ ((guardSeed >> (8 * (index % 8))) & 0xFF) ^ (index * 0x3B + 1));
    if (drawn == 0 || drawn == 0xFF)
        return static_cast<uint8_t>(0x5A + 2 * (index & 1));
    return drawn;
}

} // namespace

GuardedBuffer::GuardedBuffer(std::size_t size)
    // calloc takes large blocks fresh from the system, zero and untouched.
    : storage_(static_cast<uint8_t *>(std::calloc(size + 2 * kGuardBytes, 1))), size_(size) {
    if (!storage_)
        throw std::bad_alloc();
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        storage_[kGuardBytes - 1 - i] = guardByte(i);
        storage_[kGuardBytes + size + i] = guardByte(i);
    }
}

void GuardedBuffer::SetGuardSeed(uint64_t seed) {
    guardSeed = seed;
}

GuardedBuffer::GuardedBuffer(GuardedBuffer &&other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)), size_(other.size_) {}

GuardedBuffer::~GuardedBuffer() {
    std::free(storage_);
}

GuardedBuffer *GuardedBuffer::keptForCapture(uint32_t ppis) {
    // Reachable until the end, never released: the library may still hold any of them.
    static auto *kept = new std::deque<GuardedBuffer>;
    try {
        return &kept->emplace_back(3 * std::size_t{ppis});
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

uint8_t GuardedBuffer::load(std::size_t index) const {
    return std::atomic_ref<uint8_t>(storage_[index]).load(std::memory_order_relaxed);
}

std::vector<uint8_t> GuardedBuffer::snapshot() const {
    std::vector<uint8_t> bytes(size_);
    for (std::size_t i = 0; i < size_; ++i)
        bytes[i] = load(kGuardBytes + i);
    return bytes;
}

bool GuardedBuffer::allZero() const {
    for (std::size_t i = 0; i < size_; ++i) {
        if (load(kGuardBytes + i) != 0)
            return false;
    }
    return true;
}

std::optional<std::ptrdiff_t> GuardedBuffer::firstStrayWrite() const {
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        if (load(kGuardBytes - 1 - i) != guardByte(i))
            return -static_cast<std::ptrdiff_t>(i) - 1;
        if (load(kGuardBytes + size_ + i) != guardByte(i))
            return static_cast<std::ptrdiff_t>(size_ + i);
    }
    return std::nullopt;
}

std::string StrayWriteText(std::ptrdiff_t offset, std::size_t size) {
    return "byte " + std::to_string(offset) + (offset < 0 ? ", in front of" : ", past the end of") +
           " the " + std::to_string(size) + "-byte buffer";
}

ProbeWindow &ProbeWindow::make() {
    static auto *kept = new std::deque<std::unique_ptr<ProbeWindow>>;
    return *kept->emplace_back(new ProbeWindow);
}

ProbeWindow::ProbeWindow() {
    static uint32_t lastIdentity = 0;
    identity_ = ++lastIdentity;
}

intptr_t ProbeWindow::receiveMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (onMessage)
        onMessage(message, wParam, lParam);
    return 0;
}

bool RunUntil(const std::function<bool()> &done, Clock::time_point deadline) {
    // The timer wakes the loop now and then, so the deadline is kept with no message coming.
    QTimer pace;
    pace.start(5);
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void RunFor(std::chrono::milliseconds duration) {
    RunUntil([] { return false; }, Clock::now() + duration);
}

} // namespace quorvel::probe
