#pragma once

#include "driver_functions.h"
#include "guard_pages.h"
#include "quorvel/message_receiver.h"

#include <QJsonObject>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::probe {

using Clock = std::chrono::steady_clock;

// Exit statuses: done; a check failed or a request was refused; the probe could not do its work
// at all (a wrong command line, a library that cannot be loaded, a file that cannot be written).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitTrouble = 2;

// Writes one line to standard output and flushes it, so that a pipe sees it at once. False once
// the output is gone (a reader that closed its end).
bool PrintLine(const std::string &line);
// The descriptor that PrintLine writes to, for a writer of its own (the watch's printer).
int OutputDescriptor();
// One report line for standard error, with the program's name in front.
void PrintError(const std::string &message);

// Keeps standard output for the probe's own lines: from here on, what the driver library prints
// with printf goes to standard error, and PrintLine writes to a descriptor of the probe's own.
void ProtectOutput();

// A JSON object as one compact line.
std::string JsonText(const QJsonObject &object);

// The file that LoadDriver loads from here on; unless one is chosen, libMIRDAX.so as the window
// finds it.
void ChooseDriverLibrary(const std::string &path);

// Loads the chosen library, its functions into `driver`; on failure returns false and sets
// `error` to the message naming what is missing.
bool LoadDriver(driver::DriverFunctions &driver, std::string &error);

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

// Names the driver library's call under way while it lasts, so that a signal handler can say
// which call blocked.
class BlockingCall {
public:
    explicit BlockingCall(const std::string &call);
    ~BlockingCall();
    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;
};

// Writes `text` to standard error, then ", while the driver library blocked in <call>" when a
// call is under way, and a line break. Safe in a signal handler.
void WriteBlockedCall(const char *text);

// Ends the process with `status` once the driver library has unloaded, as the window's close
// does: an unload that crashes or takes more than 2 s is cut short with a line on standard error.
[[noreturn]] void ExitAfterUnload(int status);

// Runs the event loop until `done` gives true or the deadline passes; returns `done()`.
bool RunUntil(const std::function<bool()> &done, Clock::time_point deadline);

// Runs the event loop for this long.
void RunFor(std::chrono::milliseconds duration);

} // namespace quorvel::probe
