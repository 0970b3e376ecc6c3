/*
 * Gathers the probe's shared machinery: output kept apart from the driver library's printf, the
 * choice and loading of that library, zero-filled buffers fenced by seeded guard bytes, receivers
 * that forward messages to a callback, the name of the library call under way for a signal
 * handler's report, and an event loop run to a condition or a deadline. Buffers and receivers sit
 * in containers that are never destroyed, so addresses handed to the library stay valid until the
 * process ends. Guards are written and later checked from the same seed, so SetGuardSeed has to
 * run before the first buffer.
 */
#include "probe_support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

namespace quorvel::probe {

namespace {

// The probe's own output; standard output until ProtectOutput gives it a descriptor of its own.
std::FILE *output = stdout;

} // namespace

void ProtectOutput() {
    // Flushing first sends lines already buffered to the real output before descriptor 1 is
    // redirected.
    std::fflush(stdout);
    const int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        return;
    std::FILE *file = fdopen(own, "w");
    if (!file) {
        close(own);
        return;
    }
    output = file;
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Each step short-circuits: a short write, a failed newline or a failed flush returns false
// without trying the rest.
bool PrintLine(const std::string &line) {
    return std::fwrite(line.data(), 1, line.size(), output) == line.size() &&
           std::fputc('\n', output) != EOF && std::fflush(output) == 0;
}

int OutputDescriptor() {
    // Flushing first puts bytes still buffered here ahead of anything the other writer sends to
    // the same descriptor.
    std::fflush(output);
    return fileno(output);
}

void PrintError(const std::string &message) {
    std::fprintf(stderr, "quorvel-probe: %s\n", message.c_str());
    std::fflush(stderr);
}

std::string JsonText(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

std::string chosenLibrary = driver::kDriverLibraryName;

} // namespace

void ChooseDriverLibrary(const std::string &path) {
    chosenLibrary = path;
}

bool LoadDriver(driver::DriverFunctions &driver, std::string &error) {
    error = driver::LoadDriverLibrary(driver, chosenLibrary.c_str());
    return error.empty();
}

namespace {

// The guard pattern, drawn from the run's seed: no byte is zero, so a stray write of zeros shows,
// and a library cannot learn the values from one run to write them back in the next.
uint64_t guardSeed = 0;

uint8_t guardByte(std::size_t index) {
    // Mixes one seed byte, taken in turn over eight positions, with a value from the index; a
    // drawn 0 or 0xFF is replaced by one of two fixed bytes chosen by the index's parity.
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
        // Guard byte i sits i bytes from the data on either side, so index 0 borders the buffer at
        // both ends: for a 3-byte buffer, storage_[63] and storage_[67].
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
        // Widening before multiplying keeps 3 × ppis from wrapping in 32 bits; 1000 PPIs make 3000
        // bytes. A deque's emplace_back leaves earlier elements in place, so pointers returned
        // before stay valid.
        return &kept->emplace_back(3 * std::size_t{ppis});
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

uint8_t GuardedBuffer::load(std::size_t index) const {
    // Relaxed atomic reads, since the library may be writing the same bytes from another thread.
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

std::optional<std::ptrdiff_t> GuardedBuffer::firstStrayWrite() const {
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        // Front and back are checked outward in step, so the nearest changed byte wins and, at
        // equal distance, the front one; front byte i gives offset -(i+1).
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
    // The deque is never destroyed, so each window outlives every caller holding the reference.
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

namespace {

// Two texts, so that the one a signal handler may be reading is never the one being written.
char callTexts[2][192];
std::atomic<const char *> currentCall{nullptr};

void writeAll(const char *text) {
    // write may take only part of the text; the loop resumes after what was written and gives up
    // on an error or a zero-byte write.
    for (size_t left = std::strlen(text); left > 0;) {
        const ssize_t written = write(STDERR_FILENO, text, left);
        if (written <= 0)
            return;
        text += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace

BlockingCall::BlockingCall(const std::string &call) {
    // Writes into whichever text is not published now, copying at most 191 bytes plus the
    // terminator, and publishes it only once it is complete.
    char *text = callTexts[currentCall.load() == callTexts[0] ? 1 : 0];
    const size_t length = std::min(call.size(), sizeof callTexts[0] - 1);
    std::memcpy(text, call.data(), length);
    text[length] = '\0';
    currentCall.store(text);
}

BlockingCall::~BlockingCall() {
    // Once the name is cleared, WriteBlockedCall appends no call.
    currentCall.store(nullptr);
}

void WriteBlockedCall(const char *text) {
    writeAll(text);
    if (const char *call = currentCall.load()) {
        writeAll(", while the driver library blocked in ");
        writeAll(call);
    }
    writeAll("\n");
}

void ExitAfterUnload(int status) {
    driver::GuardUnloadAtExit(status,
                              "quorvel-probe: the driver library's unload did not end within 2 s; "
                              "ending without it\n",
                              "quorvel-probe: the driver library crashed as it unloaded\n", true);
    {
        // std::exit does not return, so this name stays published while the exit handlers run.
        const BlockingCall unload("its unload as the process ends");
        std::exit(status);
    }
}

bool RunUntil(const std::function<bool()> &done, Clock::time_point deadline) {
    // The timer wakes the loop now and then, so the deadline is kept with no message coming.
    QTimer pace;
    // Every 5 ms, so WaitForMoreEvents returns at least that often even with no other event.
    pace.start(5);
    while (!done()) {
        // done is tested before the deadline, so a condition met as time runs out still counts as
        // true.
        if (Clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void RunFor(std::chrono::milliseconds duration) {
    // The condition never holds, so this runs to the deadline and the false result is dropped.
    RunUntil([] { return false; }, Clock::now() + duration);
}

} // namespace quorvel::probe
