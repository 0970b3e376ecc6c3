#pragma once

// A recording of a driver library's session: what it reported of its cards, the subscriptions
// made, and every notification with its time and captured bytes. One JSON object per line (see
// docs/recording-format.md); the writer functions make each line and the reader takes them all
// back, so that a recording made on one machine plays on another.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::recording {

inline constexpr const char *kFormatName = "quorvel-recording";
inline constexpr int64_t kFormatVersion = 1;
// A name size above the buffer the program passes cannot be a true answer.
inline constexpr uint32_t kMaxNameSize = 256;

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

// A granted subscription. The id names it within the recording only.
struct SubscriptionRecord {
    uint32_t id = 0;
    int32_t card = 0;
    uint32_t ppis = 0;
    uint32_t context = 0; // the identity the subscriber passed
    int64_t us = 0;       // microseconds since the recording began

    bool operator==(const SubscriptionRecord &) const = default;
};

// One notification: the subscription's buffer as it was when the notification arrived.
struct NotificationRecord {
    int64_t us = 0; // microseconds since the recording began
    uint32_t subscription = 0;
    std::vector<uint8_t> bytes{}; // 3 per PPI of the subscription

    bool operator==(const NotificationRecord &) const = default;
};

struct Recording {
    int32_t cardCount = 0;                         // as GetNumCards returned it
    std::vector<CardRecord> cards;                 // per index 0 to cardCount - 1
    std::vector<SubscriptionRecord> subscriptions; // in the order they were made
    std::vector<NotificationRecord> notifications; // in the order they arrived

    bool operator==(const Recording &) const = default;
};

// The outcome of reading a recording: the recording, or what is wrong and where.
struct RecordingResult {
    Recording recording;
    std::string error; // empty when the text is a valid recording; else "FILE:LINE: ..."

    bool ok() const { return error.empty(); }
};

// Reads a whole recording. Pure: the file name is only used in the error message.
RecordingResult ParseRecording(std::string_view text, std::string_view fileName);

// The lines of a recording, each ending with a line feed, in the order they must appear: the
// header, the card count, one card line per index from 0, then subscription and notification
// lines as they happen (a subscription before its notifications, times never going back).
std::string HeaderLine();
std::string CardsLine(int32_t count);
std::string CardLine(int32_t index, const CardRecord &card);
std::string SubscriptionLine(const SubscriptionRecord &subscription);
std::string NotificationLine(int64_t us, uint32_t subscriptionId, std::span<const uint8_t> bytes);
std::string NotificationLine(const NotificationRecord &notification);

// A whole recording as text, for tests and tools that hold one in memory.
std::string WriteRecording(const Recording &recording);

} // namespace quorvel::recording
