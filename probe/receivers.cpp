/*
 * Builds what the probe hands the driver library. Zero-filled buffers are fenced by seeded guard
 * bytes and may end against a watched page that catches a store even when it rewrites the same
 * bytes. Message receivers forward to a callback, and the event loop runs to a condition or a
 * deadline. Buffers and receivers are kept in containers that are never destroyed, so addresses
 * given to the library stay valid until exit. SetGuardSeed has to run before the first buffer,
 * since guards are checked against the pattern they were written with.
 */
#include "receivers.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "crash_report.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
    // One seed byte, taken in turn over eight positions, is mixed with an index-derived value; a
    // drawn 0 or 0xFF becomes one of two fixed bytes chosen by parity.
    const auto drawn =
        static_cast<uint8_t>(0xA5 ^ ((guardSeed >> (8 * (index % 8))) & 0xFF) ^ (index * 0x3B + 1));
    if (drawn == 0 || drawn == 0xFF)
        return static_cast<uint8_t>(0x5A + 2 * (index & 1));
    return drawn;
}

} // namespace

GuardedBuffer::GuardedBuffer(std::size_t size, Behind behind) : storage_(nullptr), size_(size) {
    if (behind == Behind::ReadOnlyPage && CanWatchGuardPage()) {
        // The bytes and the guard in front, rounded up to whole pages, then the page behind.
        const std::size_t page = PageSize();
        // For a 3-byte buffer on 4096-byte pages: front is 4096 and the mapping 8192 bytes.
        // storage_ starts at offset 4029, so the data ends at 4095 and the guard behind fills the
        // first 64 bytes of the second page.
        const std::size_t front = (kGuardBytes + size + page - 1) / page * page;
        void *mapping =
            mmap(nullptr, front + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping != MAP_FAILED) {
            mapping_ = mapping;
            mappingSize_ = front + page;
            storage_ = static_cast<uint8_t *>(mapping) + front - size - kGuardBytes;
        }
    }
    // calloc takes large blocks fresh from the system, zero and untouched.
    if (!storage_)
        storage_ = static_cast<uint8_t *>(std::calloc(size + 2 * kGuardBytes, 1));
    if (!storage_)
        throw std::bad_alloc();
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        storage_[kGuardBytes - 1 - i] = guardByte(i);
        storage_[kGuardBytes + size + i] = guardByte(i);
    }
    // The guard behind is written while the whole mapping is still writable, before its address
    // goes to WatchGuardPage.
    if (mapping_)
        watch_ = WatchGuardPage(storage_ + kGuardBytes + size);
}

void GuardedBuffer::SetGuardSeed(uint64_t seed) {
    guardSeed = seed;
}

GuardedBuffer::GuardedBuffer(GuardedBuffer &&other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)), size_(other.size_),
      mapping_(std::exchange(other.mapping_, nullptr)), mappingSize_(other.mappingSize_),
      watch_(std::exchange(other.watch_, -1)) {}

GuardedBuffer::~GuardedBuffer() {
    // storage_ points inside the mapping, so a mapped buffer is released by unmapping the whole
    // mapping.
    if (mapping_)
        munmap(mapping_, mappingSize_);
    else
        std::free(storage_);
}

GuardedBuffer *GuardedBuffer::keptForCapture(uint32_t ppis, Behind behind) {
    // Reachable until the end, never released: the library may still hold any of them.
    static auto *kept = new std::deque<GuardedBuffer>;
    try {
        // The size is widened before it is multiplied, so 3 × ppis cannot wrap in 32 bits. Deque
        // growth leaves earlier buffers in place.
        return &kept->emplace_back(3 * std::size_t{ppis}, behind);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

uint8_t GuardedBuffer::load(std::size_t index) const {
    // Relaxed atomic reads, since the library may write these bytes concurrently.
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

void GuardedBuffer::fill(const std::vector<uint8_t> &bytes) {
    for (std::size_t i = 0; i < size_ && i < bytes.size(); ++i)
        std::atomic_ref<uint8_t>(storage_[kGuardBytes + i])
            .store(bytes[i], std::memory_order_relaxed);
}

std::optional<GuardPageStore> GuardedBuffer::storeBehind() const {
    return GuardPageStoreOf(watch_);
}

std::optional<std::ptrdiff_t> GuardedBuffer::firstStrayWrite() const {
    // A store the page caught takes precedence. Its offset is its address minus the data's start,
    // so a store to the page's first byte gives size().
    if (const std::optional<GuardPageStore> store = storeBehind())
        return static_cast<std::ptrdiff_t>(store->address -
                                           reinterpret_cast<uintptr_t>(storage_ + kGuardBytes));
    // Guards are checked outward in step; the nearest changed byte wins, the front one at equal
    // distance.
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

std::string StrayWriteText(const GuardedBuffer &buffer, std::ptrdiff_t offset) {
    std::string text = StrayWriteText(offset, buffer.size());
    // The instruction is added only when the page caught a store; a changed guard byte alone gives
    // the plain text.
    if (const std::optional<GuardPageStore> store = buffer.storeBehind())
        text += ", a store into the read-only page behind it, from " +
                CodePlaceText(store->instruction);
    return text;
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
    // The 5 ms timer makes WaitForMoreEvents return that often, so the deadline is checked with no
    // other event.
    pace.start(5);
    while (!done()) {
        // done is tested first, so a condition met just as the deadline passes still returns true.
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
