/*
 * Turns a whole Recording into the writer's text and reads such text back the way a recording file
 * is read. WriteRecording joins the header, card, subscription and notification lines, merging
 * subscriptions into the notification stream by time. ParseRecording puts the text in a TextFile,
 * a memory-backed file reached by a /proc path, opens that path with RecordingFile::Open and scans
 * it. It collects notifications through the scan's callback and then copies the cards and
 * subscriptions from the scan's result.
 */
#include "recording_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorvel::recording {

std::string NotificationLine(const NotificationRecord &notification) {
    // A notification without parameters is written with a default MessageParameters, so it reads
    // back with zero parameters rather than none.
    return NotificationLine(notification.us, notification.subscription,
                            notification.parameters.value_or(MessageParameters{}),
                            notification.bytes);
}

std::string WriteRecording(const Recording &recording) {
    std::string text = HeaderLine() + CardsLine(recording.cardCount);
    for (size_t index = 0; index < recording.cards.size(); ++index)
        text += CardLine(static_cast<int32_t>(index), recording.cards[index]);
    // next is the first subscription not yet written. A subscription goes out before any
    // notification whose time is equal or later: one at 12 us precedes a notification at 12 us.
    size_t next = 0;
    for (const auto &notification : recording.notifications) {
        while (next < recording.subscriptions.size() &&
               recording.subscriptions[next].us <= notification.us)
            text += SubscriptionLine(recording.subscriptions[next++]);
        text += NotificationLine(notification);
    }
    // Subscriptions later than the last notification, or all of them when there are no
    // notifications, still get written.
    while (next < recording.subscriptions.size())
        text += SubscriptionLine(recording.subscriptions[next++]);
    return text;
}

// memfd_create makes an anonymous in-memory file, and MFD_CLOEXEC keeps it from passing to child
// processes.
TextFile::TextFile(std::string_view text) : fd_(memfd_create("recording", MFD_CLOEXEC)) {
    ssize_t wrote = 0;
    // write may take fewer bytes than offered, so each pass drops what it wrote and writes the
    // rest. A failed memfd_create skips the loop.
    for (; fd_ >= 0 && !text.empty(); text.remove_prefix(static_cast<size_t>(wrote))) {
        if ((wrote = write(fd_, text.data(), text.size())) < 0)
            break;
    }
    if (fd_ < 0 || wrote < 0)
        throw std::runtime_error(std::string("no file for the text: ") + std::strerror(errno));
    // A /proc/self/fd path lets code that opens files by name read this descriptor.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

TextFile::~TextFile() {
    close(fd_);
}

RecordingResult ParseRecording(std::string_view text, std::string_view fileName) {
    const TextFile textFile(text);
    RecordingResult result;
    const auto opened = RecordingFile::Open(textFile.path());
    if (!opened.ok())
        throw std::runtime_error(opened.error);
    const auto &file = opened.value;
    Recording &recording = result.recording;
    // The callback runs as each line is read, so a scan that fails later has already added
    // notifications; these are thrown away below.
    const RecordingScan scan = file->Scan(fileName, [&](const NotificationRecord &notification) {
        recording.notifications.push_back(notification);
    });
    // The warning is kept even when the scan succeeds, as for a last line cut short.
    result.error = scan.error;
    result.warning = scan.warning;
    if (!scan.ok()) {
        // A bad recording yields an empty Recording, with only the error and warning set.
        recording = {};
        return result;
    }
    recording.cardCount = scan.cardCount;
    recording.cards = scan.cards;
    // Only the subscription part of each scanned entry is kept.
    for (const RecordedSubscription &made : scan.subscriptions)
        recording.subscriptions.push_back(made.subscription);
    return result;
}

} // namespace quorvel::recording
