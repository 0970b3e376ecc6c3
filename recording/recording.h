#pragma once

// A recording of a driver library's session: what it reported of its cards, the subscriptions
// made, and every notification with its time and captured bytes. One JSON object per line (see
// docs/recording-format.md); the writer functions make each line and the reader takes them all
// back, so that a recording made on one machine plays on another.

#include "quorvel_limits.h"
#include "result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::recording {

inline constexpr const char *kFormatName = "quorvel-recording";
// The version the writer writes, and the oldest the reader takes: version 1 kept no message
// parameters.
inline constexpr int64_t kFormatVersion = 2;
inline constexpr int64_t kOldestFormatVersion = 1;
// The longest line the reader takes, its line end included. The longest line the writer writes,
// a notification of kMostPpis PPIs, is 1.2 MB; the rest leaves room for blanks and escapes. A
// longer line is refused as soon as it passes this length, so that no input grows memory.
inline constexpr size_t kLongestLine = size_t{4} << 20;

// The keys of each kind of line, in the order the writer writes them. The reader takes exactly
// these keys, in any order; docs/recording-format.md lists the same.
namespace key {
inline constexpr std::string_view kFormat = "format", kVersion = "version", kType = "type",
                                  kCount = "count", kIndex = "index", kResult = "result",
                                  kDeviceId = "deviceId", kNameSize = "nameSize", kName = "name",
                                  kLastError = "lastError", kId = "id", kCard = "card",
                                  kPpis = "ppis", kContext = "context", kUs = "us",
                                  kSubscription = "subscription", kBytes = "bytes",
                                  kWParam = "wParam", kLParam = "lParam";
} // namespace key
inline constexpr std::array kHeaderKeys{key::kFormat, key::kVersion};
inline constexpr std::array kCardsKeys{key::kType, key::kCount};
inline constexpr std::array kDescribedCardKeys{key::kType,     key::kIndex,    key::kResult,
                                               key::kDeviceId, key::kNameSize, key::kName};
inline constexpr std::array kFailedCardKeys{key::kType, key::kIndex, key::kResult, key::kLastError};
inline constexpr std::array kSubscriptionKeys{key::kType, key::kId,      key::kCard,
                                              key::kPpis, key::kContext, key::kUs};
inline constexpr std::array kNotificationKeys{key::kType,   key::kUs,     key::kSubscription,
                                              key::kWParam, key::kLParam, key::kBytes};
// A notification of a version-1 recording, which kept neither parameter.
inline constexpr std::array kVersion1NotificationKeys{key::kType, key::kUs, key::kSubscription,
                                                      key::kBytes};
// The value of `type` of each kind of line but the header.
namespace type {
inline constexpr std::string_view kCards = "cards", kCard = "card", kSubscription = "subscription",
                                  kNotification = "notification";
} // namespace type

// What the library answered to the query of one card index.
struct CardRecord {
    int32_t result = 0; // as returned: 0 is a failed query
    // Of a successful query only:
    uint32_t deviceId = 0;
    uint32_t nameSize = 0; // as returned, NUL included; 0: no name
    std::string name{};    // the nameSize - 1 bytes before the NUL, any byte values
    // Of a failed query only:
    uint32_t lastError = 0;

    bool operator==(const CardRecord &) const = default;
};

// A granted subscription, to whatever card index the library took. The id names it within the
// recording only.
struct SubscriptionRecord {
    uint32_t id = 0;
    int32_t card = 0;
    uint32_t ppis = 0;
    uint32_t context = 0; // the identity the subscriber passed
    int64_t us = 0;       // microseconds since the recording began

    bool operator==(const SubscriptionRecord &) const = default;
};

// The parameters of a notification's message as the library posted them. lParam is the
// library's own number of the interrupt where it gives one, which is what tells a missed one.
struct MessageParameters {
    uint64_t wParam = 0;
    int64_t lParam = 0;

    bool operator==(const MessageParameters &) const = default;
};

// One notification: the subscription's buffer as it was when the notification arrived.
struct NotificationRecord {
    int64_t us = 0; // microseconds since the recording began
    uint32_t subscription = 0;
    std::vector<uint8_t> bytes{};                  // 3 per PPI of the subscription
    std::optional<MessageParameters> parameters{}; // none in a version-1 recording

    bool operator==(const NotificationRecord &) const = default;
};

// ---- Reading a recording file as a stream: memory bounded by its cards and subscriptions.

// What a scan of a recording file keeps of one subscription: the line, and where and how its
// notifications come, to be played from the file.
struct RecordedSubscription {
    SubscriptionRecord subscription;
    uint64_t notifications = 0; // how many the file holds
    uint64_t firstOffset = 0;   // of the line after the subscription's line
    int64_t lastUs = 0;         // the time of its last notification; its own without any
};

// A recording file read once from end to end and found valid, except for its notifications,
// which stay in the file.
struct RecordingScan {
    int32_t cardCount = 0;
    std::vector<CardRecord> cards;
    std::vector<RecordedSubscription> subscriptions; // in the order they were made
    uint64_t lines = 0;                              // complete lines read
    std::string error;   // empty when the file is a valid recording; else "FILE:LINE: ..."
    std::string warning; // "FILE:LINE: ..." when the last line was cut short and left out

    bool ok() const { return error.empty(); }
};

class RecordingFile;

// Reads the notifications of one subscription from a scanned recording file, in their order.
class NotificationCursor {
public:
    NotificationCursor(std::shared_ptr<const RecordingFile> file,
                       const RecordedSubscription &subscription);
    ~NotificationCursor();
    NotificationCursor(const NotificationCursor &) = delete;
    NotificationCursor &operator=(const NotificationCursor &) = delete;

    // The next notification, or null when all have been read (or the file has changed since
    // its scan). Valid until the next call.
    const NotificationRecord *next();
    // Back to the first notification.
    void rewind();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// An open recording file. Opening never blocks: anything but a regular file is refused.
class RecordingFile {
public:
    // Opens `path`; the error says "cannot be read: ..." when it cannot be read.
    static Result<std::shared_ptr<RecordingFile>> Open(const std::string &path);
    ~RecordingFile();
    RecordingFile(const RecordingFile &) = delete;
    RecordingFile &operator=(const RecordingFile &) = delete;

    using OnNotification = std::function<void(const NotificationRecord &)>;
    // Reads the file from end to end, `fileName` naming it in the messages, handing each
    // notification to `onNotification` as it is read (before the file is found valid).
    RecordingScan Scan(std::string_view fileName, const OnNotification &onNotification = {}) const;
    int descriptor() const { return fd_; }

private:
    explicit RecordingFile(int fd) : fd_(fd) {}
    int fd_;
};

// ---- Writing.

// The lines of a recording, each ending with a line feed, in the order they must appear: the
// header, the card count, one card line per index listed from 0, then subscription and
// notification lines as they happen (a subscription before its notifications, times never going
// back).
std::string HeaderLine();
std::string CardsLine(int32_t count);
std::string CardLine(int32_t index, const CardRecord &card);
std::string SubscriptionLine(const SubscriptionRecord &subscription);
std::string NotificationLine(int64_t us, uint32_t subscriptionId,
                             const MessageParameters &parameters, std::span<const uint8_t> bytes);

} // namespace quorvel::recording
