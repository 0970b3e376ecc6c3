#pragma once

// The pass over a whole recording, shared by the reading of a text in memory and the scan of a
// file. A template on what is done with each line, so that the work of a line is all inlined
// into the loop.

#include "line_fields.h"
#include "line_rules.h"
#include "line_splitter.h"
#include "object_reader.h"
#include "reader_messages.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::recording::detail {

// Reads every line of a recording in order, handing each one that LineRules took to `onLine`
// with the offset of the line after it. Stops at the first fault, with `error` set; a last line
// without a line end is left out with `warning` set, unless the lines before it are no recording
// on their own.
//
// The lines read in are handed to simdjson's document stream all at once, and each document is
// checked to be the one object of its line; the first line where that is not so, and the rest,
// are read one at a time, for the message that says what is wrong and where.
class RecordingReader {
public:
    RecordingReader(LineSplitter &lines, std::string_view fileName, std::string &error,
                    std::string &warning)
        : lines_(lines), fileName_(fileName), error_(error), warning_(warning) {}

    template <typename OnLine> void read(OnLine onLine) {
        std::string_view chunk;
        Next next = Next::Lines;
        while ((next = nextChunk(chunk)) == Next::Lines) {
            if (!readChunk(chunk, onLine))
                return;
        }
        if (next != Next::Fault)
            judgeEnd(next == Next::CutShort);
    }

private:
    enum class Next { Lines, End, CutShort, Fault };

    // The complete lines read in next; End or CutShort when there are no more, Fault with the
    // error set when they cannot be read.
    Next nextChunk(std::string_view &chunk);

    template <typename OnLine> bool readChunk(std::string_view chunk, OnLine &onLine) {
        const uint64_t chunkOffset = lines_.offset() - chunk.size();
        size_t next = 0; // where the next line to read starts in the chunk
        return streamDocuments(chunk, chunkOffset, next, onLine) &&
               readEachLine(chunk, chunkOffset, next, onLine);
    }

    // Takes the chunk's documents as simdjson's document stream finds them, up to the first
    // that is not the one object of its line; `next` is left at the line after the last taken.
    // False when a line taken breaks a rule.
    template <typename OnLine>
    bool streamDocuments(std::string_view chunk, uint64_t chunkOffset, size_t &next,
                         OnLine &onLine) {
        const char *data = parseable(chunk);
        simdjson::dom::document_stream stream;
        if (streamParser_.parse_many(data, chunk.size(), std::max<size_t>(chunk.size(), 1024))
                .get(stream) != simdjson::SUCCESS)
            return true;
        for (auto document = stream.begin(); document != stream.end(); ++document) {
            simdjson::dom::element root;
            if ((*document).get(root) != simdjson::SUCCESS)
                break;
            const size_t lineEnd = chunk.find('\n', next);
            const size_t start = document.current_index();
            const size_t end = start + document.source().size();
            if (!oneObjectOfLine(data, next, lineEnd, start, end) || !reader_.take(root))
                break;
            ++number_;
            if (!takeLine(chunkOffset + lineEnd + 1, onLine))
                return false;
            next = lineEnd + 1;
        }
        return true;
    }

    // Reads the chunk's lines from `next` on one at a time; false at the first fault.
    template <typename OnLine>
    bool readEachLine(std::string_view chunk, uint64_t chunkOffset, size_t next, OnLine &onLine) {
        while (next < chunk.size()) {
            const size_t lineEnd = chunk.find('\n', next);
            ++number_;
            if (lineEnd + 1 - next > kLongestLine) {
                error_ = at(fileName_, number_, tooLong());
                return false;
            }
            if (!reader_.read(chunk.substr(next, lineEnd - next))) {
                error_ = at(fileName_, number_, reader_.error());
                return false;
            }
            if (!takeLine(chunkOffset + lineEnd + 1, onLine))
                return false;
            next = lineEnd + 1;
        }
        return true;
    }

    // The rules on the line that reader_ holds, then the line to `onLine`.
    template <typename OnLine> bool takeLine(uint64_t nextOffset, OnLine &onLine) {
        Fields fields;
        std::string message;
        if (!fields.take(reader_.fields(), message) || !rules_.readLine(number_, fields, message)) {
            error_ = at(fileName_, number_, message);
            return false;
        }
        onLine(rules_, nextOffset);
        return true;
    }

    // Whether the document from `start` to `end` is all that the line from `from` to `lineEnd`
    // holds but blanks, the line no longer than a recording's longest.
    static bool oneObjectOfLine(const char *data, size_t from, size_t lineEnd, size_t start,
                                size_t end) {
        // isBlank through a lambda, not a pointer, so that it is inlined into the search.
        const auto blanksOnly = [data](size_t first, size_t last) {
            return std::all_of(data + first, data + last, [](char c) { return isBlank(c); });
        };
        return lineEnd + 1 - from <= kLongestLine && start >= from && end <= lineEnd &&
               blanksOnly(from, start) && blanksOnly(end, lineEnd);
    }

    // The chunk where simdjson may read its padding past its end: in place in a file's buffer,
    // copied for a text in memory.
    const char *parseable(std::string_view chunk);

    // At the end of the file, what the lines read make of it: a recording, one cut short, or
    // no recording.
    void judgeEnd(bool cutShort);

    static std::string tooLong();

    LineSplitter &lines_;
    std::string_view fileName_;
    std::string &error_;
    std::string &warning_;
    ObjectReader reader_;
    simdjson::dom::parser streamParser_;
    std::vector<char> padded_; // the lines of a text in memory, with simdjson's padding
    LineRules rules_;
    size_t number_ = 0; // of the last line read
};

} // namespace quorvel::recording::detail
