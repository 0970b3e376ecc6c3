#pragma once

// Writes a recording to a file so that no recording is ever lost or replaces what it must not:
// the lines go to a partial file beside the target as they happen, created afresh and locked
// for the watch's whole run, and only a complete recording takes the target's place.

#include "result.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::probe {

// The file that holds a recording while it is written: the target's name with this added. A
// recording that was never completed (its writer killed) stays there.
inline constexpr std::string_view kPartialSuffix = ".partial";

class RecordingWriter {
public:
    RecordingWriter() = default;
    RecordingWriter(const RecordingWriter &) = delete;
    RecordingWriter &operator=(const RecordingWriter &) = delete;
    // Closes the partial file and leaves it, unless Commit or Discard came first.
    ~RecordingWriter();

    // Creates and locks the partial file of `target`, a path taken from the working directory
    // now. A symbolic link is followed: the file it names is the target, and the link stays.
    // Refused, with nothing written, when the target is something other than a regular file, is
    // one of `notOnto`, is being written by another watch, or when a partial file of the target
    // is there already (left by a writer that was killed, or another watch's, which is named).
    Result<> Open(const std::string &target, const std::vector<std::string> &notOnto);
    // Refused when this process has the target open (a recording being replayed): asked again
    // once the library has started.
    Result<> CheckNotOpenHere() const;

    // Writes one line through to the file at once, so that a writer ended any way keeps what it
    // wrote. After a failure nothing more is written and Failure() says why. A file that another
    // process truncated or wrote to is a failure too.
    bool Write(std::string_view line);
    // What has been written so far is the start of a recording that a reader takes (its header
    // and cards): a failure later leaves the partial file, one before removes it.
    void MarkReadable() {
        if (!Failed())
            readableFrom_ = offset_;
    }
    bool Failed() const { return !failure_.empty(); }
    const std::string &Failure() const { return failure_; }

    // Puts the complete recording in the target's place; when it cannot, the partial file is
    // left.
    Result<> Commit();
    // Removes the partial file: nothing of the recording stays.
    void Discard();

private:
    void fail(const std::string &reason);
    // Whether the partial file is still the one created, as long as was written, without a hole.
    Result<> intact() const;

    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    uint64_t offset_ = 0;       // bytes written
    uint64_t readableFrom_ = 0; // 0: no start of a recording yet
    std::string target_;
    std::string partial_;
    std::string failure_;
};

} // namespace quorvel::probe
