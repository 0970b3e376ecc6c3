// Reading a whole recording: a text held in memory, or a file scanned from end to end.

#include "recording.h"
#include "recording_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

namespace quorvel::recording {

using detail::LineKind;
using detail::LineRules;
using detail::LineSplitter;
using detail::RecordingReader;

namespace {

constexpr size_t kScanChunk = size_t{1} << 20;

} // namespace

RecordingResult ParseRecording(std::string_view text, std::string_view fileName) {
    RecordingResult result;
    LineSplitter lines(text);
    Recording &recording = result.recording;
    RecordingReader(lines, fileName, result.error, result.warning)
        .read([&](LineRules &rules, uint64_t) {
            switch (rules.kind()) {
            case LineKind::Header:
                break;
            case LineKind::Cards:
                recording.cardCount = rules.cardCount();
                break;
            case LineKind::Card:
                recording.cards.push_back(std::move(rules.card()));
                break;
            case LineKind::Subscription:
                recording.subscriptions.push_back(rules.subscription());
                break;
            case LineKind::Notification:
                recording.notifications.push_back(std::move(rules.notification()));
                break;
            }
        });
    if (!result.ok())
        result.recording = {};
    return result;
}

std::shared_ptr<RecordingFile> RecordingFile::Open(const std::string &path, std::string &error) {
    // Without O_NONBLOCK a FIFO without a writer would hold the open for good.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = detail::cannotRead(path, errno);
        return nullptr;
    }
    struct stat status = {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "\"" + path + "\" cannot be read: not a regular file";
        close(fd);
        return nullptr;
    }
    return std::shared_ptr<RecordingFile>(new RecordingFile(fd));
}

RecordingFile::~RecordingFile() {
    close(fd_);
}

RecordingScan
RecordingFile::Scan(std::string_view fileName,
                    const std::function<void(const NotificationRecord &)> &onNotification) const {
    RecordingScan scan;
    LineSplitter lines(fd_, 0, kScanChunk);
    std::unordered_map<uint32_t, size_t> places; // index in scan.subscriptions, by id
    RecordingReader(lines, fileName, scan.error, scan.warning)
        .read([&](LineRules &rules, uint64_t nextOffset) {
            ++scan.lines;
            switch (rules.kind()) {
            case LineKind::Header:
                break;
            case LineKind::Cards:
                scan.cardCount = rules.cardCount();
                break;
            case LineKind::Card:
                scan.cards.push_back(std::move(rules.card()));
                break;
            case LineKind::Subscription:
                places.emplace(rules.subscription().id, scan.subscriptions.size());
                scan.subscriptions.push_back({.subscription = rules.subscription(),
                                              .firstOffset = nextOffset,
                                              .lastUs = rules.subscription().us});
                break;
            case LineKind::Notification: {
                RecordedSubscription &made =
                    scan.subscriptions[places.at(rules.notification().subscription)];
                ++made.notifications;
                made.lastUs = rules.notification().us;
                if (onNotification)
                    onNotification(rules.notification());
                break;
            }
            }
        });
    if (!scan.ok()) {
        scan.cards.clear();
        scan.subscriptions.clear();
    }
    return scan;
}

} // namespace quorvel::recording
