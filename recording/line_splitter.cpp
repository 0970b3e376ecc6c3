/*
 * Refills LineSplitter's buffer when no line feed is left in what was read. At end of file,
 * nextPart hands out any unfinished bytes as a cut-short line. readMore moves the unfinished line
 * to the buffer's start and moves base_ on so that offset() stays right. It doubles the buffer up
 * to kLongestLine when full, and keeps simdjson's padding after the data.
 */
#include "line_splitter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvel::recording::detail {

LineSplitter::Got LineSplitter::nextPart(std::string_view &rest) {
    // Everything read so far has already been searched for a line feed.
    scanned_ = end_;
    if (end_ - begin_ >= kLongestLine)
        return Got::TooLong;
    const Got more = readMore();
    if (more != Got::End)
        return more;
    // The text ended right after a line feed, so nothing is left over.
    if (begin_ == end_)
        return Got::End;
    rest = {data() + begin_, end_ - begin_};
    begin_ = scanned_ = end_;
    return Got::CutShort;
}

LineSplitter::Got LineSplitter::readMore() {
    if (fd_ < 0)
        return Got::End;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        base_ += begin_;
        end_ -= begin_;
        scanned_ -= begin_;
        begin_ = 0;
    }
    const size_t capacity = buffer_.size() - simdjson::SIMDJSON_PADDING;
    if (end_ == capacity)
        buffer_.resize(std::min(2 * capacity, kLongestLine) + simdjson::SIMDJSON_PADDING);
    while (true) {
        const ssize_t got =
            pread(fd_, buffer_.data() + end_, buffer_.size() - simdjson::SIMDJSON_PADDING - end_,
                  static_cast<off_t>(base_ + end_));
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error_ = errno;
            return Got::Failed;
        }
        end_ += static_cast<size_t>(got);
        // A read of zero bytes means the end of the file.
        return got == 0 ? Got::End : Got::Line;
    }
}

} // namespace quorvel::recording::detail
