/*
 * Holds the out-of-line parts of RecordingReader's pass. nextChunk turns what the LineSplitter got
 * into the states that `read` loops on, counting a cut-short last line into number_ so that later
 * messages can name it. parseable hands simdjson a chunk with its padding after it, and judgeEnd
 * decides, once no lines are left, whether the lines read make an empty file, no recording, a
 * cut-short recording or a whole one.
 */
#include "recording_reader.h"

#include <cstring>

namespace quorvel::recording::detail {

RecordingReader::Next RecordingReader::nextChunk(std::string_view &chunk) {
    switch (lines_.nextLines(chunk)) {
    case LineSplitter::Got::Line:
        return Next::Lines;
    case LineSplitter::Got::End:
        return Next::End;
    // The cut line is counted but never read, so judgeEnd reports at number_ and says the reading
    // went up to number_ - 1.
    case LineSplitter::Got::CutShort:
        ++number_;
        return Next::CutShort;
    case LineSplitter::Got::TooLong:
        // The over-long line was never counted, so its number is one past the last line read.
        error_ = at(fileName_, number_ + 1, tooLong());
        return Next::Fault;
    case LineSplitter::Got::Failed:
        break;
    }
    error_ = cannotRead(fileName_, lines_.error());
    return Next::Fault;
}

const char *RecordingReader::parseable(std::string_view chunk) {
    // The splitter's buffer already has simdjson's padding after the chunk, so no copy is needed.
    if (lines_.padded())
        return chunk.data();
    // padded_ is reused from chunk to chunk; only the chunk's bytes are copied, and the padding
    // after them is left as the resize makes it.
    padded_.resize(chunk.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(padded_.data(), chunk.data(), chunk.size());
    return padded_.data();
}

void RecordingReader::judgeEnd(bool cutShort) {
    if (number_ == 0) {
        error_ = at(fileName_, 1, "the file is empty, not a recording");
        return;
    }
    const std::string cutShortMessage = "the last line has no line end: the recording is cut short";
    std::string message;
    // When the lines before the cut line do not finish a recording, the cut-short message is given
    // instead of the rules' message.
    if (cutShort && !rules_.finish(message)) {
        error_ = at(fileName_, number_, cutShortMessage);
        return;
    }
    if (!rules_.finish(message)) {
        error_ = at(fileName_, number_, message);
        return;
    }
    if (cutShort) {
        warning_ = at(fileName_, number_,
                      cutShortMessage + "; it is read up to line " + std::to_string(number_ - 1));
    }
}

std::string RecordingReader::tooLong() {
    return "the line is longer than " + std::to_string(kLongestLine) +
           " bytes, the longest a recording holds";
}

} // namespace quorvel::recording::detail
