#pragma once

// What the probe hands the driver library: receivers of its messages, the buffers it captures
// into, and the event loop that delivers the messages.

#include "guard_pages.h"

#include "quorvel/message_receiver.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::probe {

using Clock = std::chrono::steady_clock;

// Bytes handed to the driver library, zero-filled, with guard bytes in front and behind that
// nothing should write. The bytes come from the system untouched, so a buffer costs no resident
// memory until the library writes it, however large it is. A capture buffer may end against a
// read-only page instead, whose first bytes are the guard behind: a store there shows even when
// it puts back the bytes it found.
class GuardedBuffer {
public:
    enum class Behind { GuardBytes, ReadOnlyPage };
    explicit GuardedBuffer(std::size_t size, Behind behind = Behind::GuardBytes);
    GuardedBuffer(GuardedBuffer &&other) noexcept;
    GuardedBuffer &operator=(GuardedBuffer &&) = delete;
    ~GuardedBuffer();

    // A capture buffer of 3 bytes per PPI. It is never freed: a driver library may write into it
    // until the process ends. Null when the system has not that much memory to give.
    static GuardedBuffer *keptForCapture(uint32_t ppis, Behind behind = Behind::GuardBytes);

    uint8_t *data() { return storage_ + kGuardBytes; }
    std::size_t size() const { return size_; }
    // The bytes as they are now, read byte by byte with relaxed atomic loads as the window does.
    std::vector<uint8_t> snapshot() const;
    bool allZero() const;
    // Writes `bytes` over the buffer, byte by byte with relaxed atomic stores, as a capture would.
    void fill(const std::vector<uint8_t> &bytes);
    // The first guard byte that has changed, as an offset from the buffer's first byte: negative
    // in front of it, size() or more behind it; none while both guards are intact.
    std::optional<std::ptrdiff_t> firstStrayWrite() const;
    // The first store into the read-only page behind, if one came.
    std::optional<GuardPageStore> storeBehind() const;

    static constexpr std::size_t kGuardBytes = 64;
    // The guard bytes are drawn from this seed; set once, before the first buffer is made.
    static void SetGuardSeed(uint64_t seed);

private:
    uint8_t load(std::size_t index) const;
    uint8_t *storage_;
    std::size_t size_;
    // The mapping of a buffer that ends against a read-only page, and that page's watch.
    void *mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    int watch_ = -1;
};

// Where a stray write landed, for a reason: "byte -1, in front of the 3-byte buffer".
std::string StrayWriteText(std::ptrdiff_t offset, std::size_t size);
// The same for a buffer, with the instruction of a store caught by its read-only page.
std::string StrayWriteText(const GuardedBuffer &buffer, std::ptrdiff_t offset);

// A receiver of the probe, with its own handle and identity. Like the window's panels, it lives
// until the process ends, after its unsubscribe too.
class ProbeWindow : public platform::MessageReceiver {
public:
    static ProbeWindow &make();
    uint32_t identity() const { return identity_; }
    intptr_t receiveMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

    std::function<void(uint32_t message, uintptr_t wParam, intptr_t lParam)> onMessage;

private:
    ProbeWindow();
    uint32_t identity_;
};

// Runs the event loop until `done` gives true or the deadline passes; returns `done()`.
bool RunUntil(const std::function<bool()> &done, Clock::time_point deadline);

// Runs the event loop for this long.
void RunFor(std::chrono::milliseconds duration);

} // namespace quorvel::probe
