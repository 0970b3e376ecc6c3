#pragma once

// Lines out of a file or a text, never more than the longest line held at once.

#include "recording.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quorvel::recording::detail {

class LineSplitter {
public:
    enum class Got { Line, End, CutShort, TooLong, Failed };

    // The lines of a text held in memory.
    explicit LineSplitter(std::string_view text) : text_(text), end_(text.size()) {}
    // The lines of a file from `offset` on. The buffer holds simdjson's padding after what it
    // reads, so that lines in it are parsed where they are.
    LineSplitter(int fd, uint64_t offset, size_t chunk)
        : fd_(fd), base_(offset), buffer_(chunk + simdjson::SIMDJSON_PADDING) {}

    // Whether simdjson may read its padding past the end of the lines handed out.
    bool padded() const { return fd_ >= 0; }

    // All the complete lines read in so far, at least one, their line feeds included; or what
    // next() says when there is no complete line.
    Got nextLines(std::string_view &lines) {
        while (true) {
            const char *data = this->data();
            const void *found = memrchr(data + scanned_, '\n', end_ - scanned_);
            if (found) {
                const size_t at = static_cast<size_t>(static_cast<const char *>(found) - data);
                lines = {data + begin_, at + 1 - begin_};
                begin_ = scanned_ = at + 1;
                return Got::Line;
            }
            const Got got = nextPart(lines);
            if (got != Got::Line)
                return got;
        }
    }

    // The next line, without its line feed; a cut-short last line is handed out too.
    Got next(std::string_view &line) {
        while (true) {
            const char *data = this->data();
            const void *found = std::memchr(data + scanned_, '\n', end_ - scanned_);
            if (found) {
                const size_t at = static_cast<size_t>(static_cast<const char *>(found) - data);
                if (at + 1 - begin_ > kLongestLine)
                    return Got::TooLong;
                line = {data + begin_, at - begin_};
                begin_ = scanned_ = at + 1;
                return Got::Line;
            }
            const Got got = nextPart(line);
            if (got != Got::Line)
                return got;
        }
    }

    // Where the next line starts, counted from the start of the file or text.
    uint64_t offset() const { return base_ + begin_; }
    int error() const { return error_; }

private:
    const char *data() const { return fd_ < 0 ? text_.data() : buffer_.data(); }

    // When no line feed is left in what was read: reads more (Line: look again), or tells why
    // there is no complete line.
    Got nextPart(std::string_view &rest);
    Got readMore();

    int fd_ = -1;
    std::string_view text_;
    uint64_t base_ = 0; // the offset of buffer_[0] in the file
    std::vector<char> buffer_;
    size_t begin_ = 0;   // of the next line
    size_t scanned_ = 0; // no line feed before this
    size_t end_ = 0;     // of what has been read
    int error_ = 0;
};

} // namespace quorvel::recording::detail
