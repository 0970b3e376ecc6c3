#pragma once

// Writes a recording to a file so that no recording is ever lost: the lines go to a partial file
// beside the target as they happen, and only a complete recording takes the target's place.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::recording {

// The file that holds a recording while it is written: the target's name with this added. A
// recording that was never completed (its writer killed, or out of disk space) stays there.
inline constexpr std::string_view kPartialSuffix = ".partial";

class RecordingWriter {
public:
    RecordingWriter() = default;
    RecordingWriter(const RecordingWriter &) = delete;
    RecordingWriter &operator=(const RecordingWriter &) = delete;
    // Closes the partial file and leaves it, unless Commit or Discard came first.
    ~RecordingWriter();

    // Creates the partial file of `target`. Refused, with `error` set and nothing written, when
    // the target is one of `notOnto` or a file that this process has open (a recording being
    // replayed), or when a partial file of the target is there already (a recording left by a
    // writer that was killed, which is not overwritten).
    bool Begin(const std::string &target, const std::vector<std::string> &notOnto,
               std::string &error);

    // Writes one line through to the file at once, so that a writer ended any way keeps what it
    // wrote. After a failure nothing more is written and Failure() says why.
    bool Write(std::string_view line);
    bool Failed() const { return !failure_.empty(); }
    const std::string &Failure() const { return failure_; }

    // Puts the complete recording in the target's place; false with `error` set when it cannot,
    // and the partial file is left.
    bool Commit(std::string &error);
    // Removes the partial file: nothing of the recording stays.
    void Discard();

    const std::string &PartialPath() const { return partial_; }

private:
    int fd_ = -1;
    std::string target_;
    std::string partial_;
    std::string failure_;
};

} // namespace quorvel::recording
