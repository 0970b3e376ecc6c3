#include "probe_support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <deque>

namespace quorvel::probe {

bool PrintLine(const std::string &line) {
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
           std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
}

void PrintError(const std::string &message) {
    std::fprintf(stderr, "quorvel-probe: %s\n", message.c_str());
    std::fflush(stderr);
}

std::string JsonText(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

bool LoadDriver(std::string &error) {
    error = driver::InstallDriverLibrary();
    return error.empty();
}

uint8_t GuardByte(std::size_t index) {
    return static_cast<uint8_t>(0xA5 ^ (index * 0x3B + 1));
}

GuardedBuffer::GuardedBuffer(std::size_t size)
    : storage_(new uint8_t[size + kGuardBytes]()), size_(size) {
    for (std::size_t i = 0; i < kGuardBytes; ++i)
        storage_[size + i] = GuardByte(i);
}

GuardedBuffer &GuardedBuffer::make(uint32_t ppis) {
    // Reachable until the end, never released: the library may still hold any of them.
    static auto *kept = new std::deque<GuardedBuffer>;
    return kept->emplace_back(GuardedBuffer(3 * std::size_t{ppis}));
}

std::vector<uint8_t> GuardedBuffer::snapshot() const {
    std::vector<uint8_t> bytes(size_);
    for (std::size_t i = 0; i < size_; ++i)
        bytes[i] = std::atomic_ref<uint8_t>(storage_[i]).load(std::memory_order_relaxed);
    return bytes;
}

std::optional<std::size_t> GuardedBuffer::firstGuardWritten() const {
    for (std::size_t i = 0; i < kGuardBytes; ++i) {
        if (std::atomic_ref<uint8_t>(storage_[size_ + i]).load(std::memory_order_relaxed) !=
            GuardByte(i))
            return i;
    }
    return std::nullopt;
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

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace quorvel::probe
