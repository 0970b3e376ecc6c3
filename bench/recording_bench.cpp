// The recording figures' tool: writes a bench-sized recording, and times the simulated
// library's reading of one against splitting the same file into lines without parsing.
//
//   quorvel_recording_bench write FILE NOTIFICATIONS   four cards at 700 Hz, 4, 4, 6 and 6 PPIs
//   quorvel_recording_bench write-wide FILE BYTES      a header, then a line of BYTES of
//                                                      distinct unknown keys, which is refused
//   quorvel_recording_bench read FILE                  the replay's pass over the file
//   quorvel_recording_bench refuse FILE                the same pass over a file it refuses
//   quorvel_recording_bench split FILE                 the baseline: read() and memchr
//   quorvel_recording_bench parse FILE                 simdjson alone: each line parsed on its
//                                                      own where it lies, as the reader does
//   quorvel_recording_bench stream FILE                simdjson's document stream over the
//                                                      lines, each document built
//
// Each but write prints one JSON object: {"seconds": S, "bytes": B, "lines": L}.

#include "recording.h"

#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace quorvel::recording;

namespace {

using Clock = std::chrono::steady_clock;

int write(const char *path, uint64_t notifications) {
    std::FILE *file = std::fopen(path, "wb");
    if (!file)
        return 1;
    std::string text = HeaderLine() + CardsLine(4);
    const uint32_t ppis[] = {4, 4, 6, 6};
    for (int32_t card = 0; card < 4; ++card) {
        const std::string name = "Rig " + std::to_string(card);
        text += CardLine(card, {.result = 1,
                                .deviceId = 0xC52u + static_cast<uint32_t>(card),
                                .nameSize = static_cast<uint32_t>(name.size() + 1),
                                .name = name});
    }
    for (uint32_t id = 0; id < 4; ++id)
        text += SubscriptionLine(
            {.id = id, .card = static_cast<int32_t>(id), .ppis = ppis[id], .context = id + 1});
    std::fwrite(text.data(), 1, text.size(), file);
    // 700 Hz on each card, the four cards' interrupts a little apart; bytes that change.
    std::vector<uint8_t> bytes(18);
    for (uint64_t i = 0; i < notifications; ++i) {
        const auto id = static_cast<uint32_t>(i % 4);
        const int64_t us = static_cast<int64_t>((i / 4) * 1'000'000 / 700 + id * 37);
        bytes.resize(3 * ppis[id]);
        for (size_t b = 0; b < bytes.size(); ++b)
            bytes[b] = static_cast<uint8_t>(i * (2 * b + 1) + b * 0x35);
        const std::string line =
            NotificationLine(us, id, {.wParam = id + 1, .lParam = int64_t(i / 4 + 1)}, bytes);
        std::fwrite(line.data(), 1, line.size(), file);
    }
    return std::fclose(file) == 0 ? 0 : 1;
}

// A line as long as `bytes` of keys "k0", "k1", ...: each one unknown, none given twice.
int writeWide(const char *path, uint64_t bytes) {
    std::FILE *file = std::fopen(path, "wb");
    if (!file)
        return 1;
    std::string text = HeaderLine() + "{\"type\":\"cards\",\"count\":0";
    for (uint64_t key = 0; text.size() + 2 < bytes; ++key)
        text += ",\"k" + std::to_string(key) + "\":0";
    text += "}\n";
    std::fwrite(text.data(), 1, text.size(), file);
    return std::fclose(file) == 0 ? 0 : 1;
}

void report(Clock::time_point start, uint64_t bytes, uint64_t lines) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"seconds\": %.6f, \"bytes\": %llu, \"lines\": %llu}\n", seconds,
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(lines));
}

// The scan of the file, which is to find it a recording, or to refuse it.
int read(const char *path, bool refused) {
    const Clock::time_point start = Clock::now();
    const auto opened = RecordingFile::Open(path);
    if (!opened.ok()) {
        std::fprintf(stderr, "%s\n", opened.error.c_str());
        return 1;
    }
    const auto &file = opened.value;
    const RecordingScan scan = file->Scan(path);
    if (scan.ok() == refused) {
        std::fprintf(stderr, "%s\n", refused ? "the file was not refused" : scan.error.c_str());
        return 1;
    }
    struct stat status = {};
    fstat(file->descriptor(), &status);
    report(start, static_cast<uint64_t>(status.st_size), scan.lines);
    return 0;
}

int split(const char *path) {
    const Clock::time_point start = Clock::now();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    std::vector<char> buffer(size_t{1} << 20);
    uint64_t bytes = 0;
    uint64_t lines = 0;
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
        const char *at = buffer.data();
        const char *end = at + got;
        while (const void *found = std::memchr(at, '\n', static_cast<size_t>(end - at))) {
            ++lines;
            at = static_cast<const char *>(found) + 1;
        }
        bytes += static_cast<uint64_t>(got);
    }
    close(fd);
    report(start, bytes, lines);
    return got == 0 ? 0 : 1;
}

// Reads the file in 1 MiB pieces with simdjson's padding after them and hands the complete lines
// of each piece to `take`, which counts them; then prints the time.
template <typename Take> int timePieces(const char *path, Take take) {
    const Clock::time_point start = Clock::now();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    constexpr size_t kChunk = size_t{1} << 20;
    std::vector<char> buffer(kChunk + simdjson::SIMDJSON_PADDING);
    uint64_t bytes = 0;
    uint64_t lines = 0;
    size_t held = 0;
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data() + held, kChunk - held)) > 0) {
        held += static_cast<size_t>(got);
        bytes += static_cast<uint64_t>(got);
        const auto *last = static_cast<const char *>(memrchr(buffer.data(), '\n', held));
        if (!last)
            return 1;
        const size_t size = static_cast<size_t>(last - buffer.data()) + 1;
        if (!take(buffer.data(), size, lines))
            return 1;
        std::memmove(buffer.data(), buffer.data() + size, held - size);
        held -= size;
    }
    close(fd);
    report(start, bytes, lines);
    return got == 0 ? 0 : 1;
}

// The least the reader does: each line parsed where it lies in the buffer, nothing done with it.
int parse(const char *path) {
    simdjson::dom::parser parser;
    return timePieces(path, [&](const char *data, size_t size, uint64_t &lines) {
        for (size_t at = 0; at < size; ++lines) {
            const auto *end = static_cast<const char *>(std::memchr(data + at, '\n', size - at));
            const auto length = static_cast<size_t>(end - data) - at;
            simdjson::dom::element root;
            if (parser.parse(data + at, length, false).get(root) != simdjson::SUCCESS)
                return false;
            at += length + 1;
        }
        return true;
    });
}

// simdjson's document stream over the same pieces of lines, nothing done with the documents:
// what a reader of many lines at once could not go below.
int stream(const char *path) {
    simdjson::dom::parser parser;
    return timePieces(path, [&](const char *data, size_t size, uint64_t &lines) {
        simdjson::dom::document_stream documents;
        if (parser.parse_many(data, size, size).get(documents) != simdjson::SUCCESS)
            return false;
        for (auto document : documents) {
            simdjson::dom::element root;
            if (document.get(root) != simdjson::SUCCESS)
                return false;
            ++lines;
        }
        return true;
    });
}

} // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 2 ? argv[1] : "";
    if (command == "write" && argc == 4)
        return write(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (command == "write-wide" && argc == 4)
        return writeWide(argv[2], std::strtoull(argv[3], nullptr, 10));
    if ((command == "read" || command == "refuse") && argc == 3)
        return read(argv[2], command == "refuse");
    if (command == "parse" && argc == 3)
        return parse(argv[2]);
    if (command == "split" && argc == 3)
        return split(argv[2]);
    if (command == "stream" && argc == 3)
        return stream(argv[2]);
    std::fprintf(stderr,
                 "usage: %s write FILE NOTIFICATIONS | write-wide FILE BYTES | read FILE | "
                 "refuse FILE | split FILE | parse FILE | stream FILE\n",
                 argv[0]);
    return 2;
}
