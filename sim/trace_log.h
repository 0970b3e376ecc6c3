#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quorvel::sim {

// A file that gets one line per call into the library, written through at once so that the lines
// are there even if the program then crashes.
class TraceLog {
public:
    TraceLog() = default;
    TraceLog(const TraceLog &) = delete;
    TraceLog &operator=(const TraceLog &) = delete;
    ~TraceLog();

    // Starts the file afresh; false (with errno set) when it cannot be written.
    bool open(const char *path);
    void write(const std::string &line);

private:
    std::FILE *file_ = nullptr;
};

// Formatting of the values as the trace shows them.
std::string TraceHex(uintptr_t value);          // 0x5, 0x0
std::string TraceDeviceId(uint32_t id);         // 0C52, at least four digits
std::string TraceQuoted(std::string_view text); // "Board \"A\"", other bytes as \xNN

} // namespace quorvel::sim
