#pragma once

// A recording held as text, written with the writer's lines and read as the program reads a
// recording file: for the tests and fuzz targets that make their recordings in memory.

#include "recording.h"

#include <string>
#include <string_view>

namespace quorvel::recording {

// A whole recording held in memory.
struct Recording {
    int32_t cardCount = 0;           // as GetNumCards returned it
    std::vector<CardRecord> cards{}; // per index 0 to ListedCardCount(cardCount) - 1
    std::vector<SubscriptionRecord> subscriptions{}; // in the order they were made
    std::vector<NotificationRecord> notifications{}; // in the order they arrived

    bool operator==(const Recording &) const = default;
};

// The outcome of reading a recording: the recording, or what is wrong and where.
struct RecordingResult {
    Recording recording;
    std::string error;   // empty when the text is a valid recording; else "FILE:LINE: ..."
    std::string warning; // "FILE:LINE: ..." when the last line was cut short and left out

    bool ok() const { return error.empty(); }
};

// A whole recording as text: the writer's lines, subscriptions and notifications in the order of
// their times, a subscription first when a notification has the same time. It is of the version
// the writer writes, whose every notification has its parameters: one without is written with
// zeros.
std::string WriteRecording(const Recording &recording);
std::string NotificationLine(const NotificationRecord &notification);

// Puts `text` in an anonymous file, scans it and keeps every notification that the scan reads.
// `fileName` names the text in the messages.
RecordingResult ParseRecording(std::string_view text, std::string_view fileName);

// A file of this process that holds `text`, named /proc/self/fd/N; closed when it goes.
class TextFile {
public:
    explicit TextFile(std::string_view text);
    ~TextFile();
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;

    const std::string &path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

} // namespace quorvel::recording
