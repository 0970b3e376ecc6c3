#pragma once

#include "driver_functions.h"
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
// One report line for standard error, with the program's name in front.
void PrintError(const std::string &message);

// A JSON object as one compact line.
std::string JsonText(const QJsonObject &object);

// Loads libMIRDAX.so as the window does and installs its functions; on failure returns false
// and sets `error` to the message naming what is missing.
bool LoadDriver(std::string &error);

// A capture buffer of 3 bytes per PPI, followed by guard bytes that nothing should write. It is
// never freed: a driver library may write into it until the process ends.
class GuardedBuffer {
public:
    static GuardedBuffer &make(uint32_t ppis);

    uint8_t *data() { return storage_.get(); }
    std::span<const uint8_t> bytes() const { return {storage_.get(), size_}; }
    std::size_t size() const { return size_; }
    // The bytes as they are now, read byte by byte with relaxed atomic loads as the window does.
    std::vector<uint8_t> snapshot() const;
    // The first guard byte that has changed, counted from the buffer's end; none when intact.
    std::optional<std::size_t> firstGuardWritten() const;

    static constexpr std::size_t kGuardBytes = 64;

private:
    explicit GuardedBuffer(std::size_t size);
    std::unique_ptr<uint8_t[]> storage_;
    std::size_t size_;
};

// The guard pattern: every byte differs from its neighbours and from zero, so a stray write of
// any value but this one shows.
uint8_t GuardByte(std::size_t index);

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

// Seconds since `start`, for timestamps.
double SecondsSince(Clock::time_point start);

} // namespace quorvel::probe
