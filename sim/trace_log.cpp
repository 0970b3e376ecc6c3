/*
 * Writes trace lines to a file, flushing after each line, and formats the values those lines
 * carry.
 */
#include "trace_log.h"

#include "hex_digits.h"

#include <cinttypes>

namespace quorvel::sim {

TraceLog::~TraceLog() {
    if (file_)
        std::fclose(file_);
}

bool TraceLog::open(const char *path) {
    file_ = std::fopen(path, "w");
    // A failed fopen leaves file_ null, so later writes do nothing.
    return file_ != nullptr;
}

void TraceLog::write(const std::string &line) {
    if (!file_)
        return;
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    // Flushed per line, so the text reaches the file before any later crash.
    std::fflush(file_);
}

std::string TraceHex(uintptr_t value) {
    // Room for "0x", every hex digit of the widest value, and the terminator.
    char text[2 + 2 * sizeof(uintptr_t) + 1];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
    return text;
}

std::string TraceDeviceId(uint32_t id) {
    // Eight hex digits and the terminator, enough for FFFFFFFF.
    char text[9];
    std::snprintf(text, sizeof text, "%04" PRIX32, id);
    return text;
}

std::string TraceQuoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            quorvel::text::AppendByteEscape(quoted, byte);
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

} // namespace quorvel::sim
