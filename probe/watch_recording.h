#pragma once

// What a watch records with --record: the library's answers and every notification, written as
// they happen beside the target file, which they replace only once the watch has ended.

#include "recording.h"
#include "recording_writer.h"
#include "watch_target.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::probe {

// The recording that the simulated library is told to play, if any.
std::optional<std::string> ReplayedRecording();

class WatchRecording {
public:
    // Whether a recording can hold these subscriptions; else prints why. Asked before anything
    // is loaded or written.
    static bool CanHold(const std::vector<WatchTarget> &targets);

    // Makes the partial file of `path`, taken from the working directory as it is before the
    // library loads; prints why it cannot (see RecordingWriter::Open). Without a call, the
    // other functions do nothing.
    bool Open(const QString &path);
    // Starts the recording with the cards as listed; prints why it cannot (the target is the
    // recording being replayed).
    bool Begin(int32_t cardCount, const std::vector<recording::CardRecord> &cards);
    // A flight recorder: the notifications are held for `windowUs` and written only around a
    // gap of a subscription longer than `gapUs`, from `windowUs` before the gap began to
    // `windowUs` after it ended. Set before the first notification.
    void KeepAroundGaps(int64_t windowUs, int64_t gapUs);
    void Subscription(const recording::SubscriptionRecord &subscription);
    void Notification(int64_t us, uint32_t subscriptionId,
                      const recording::MessageParameters &parameters,
                      std::span<const uint8_t> bytes);
    // A write failed (the disk is full...): the watch ends.
    bool Failed() const { return writer_ && writer_->Failed(); }

    // At the watch's end. A watch that started keeps its recording in the target's place; one
    // that did not (a subscription refused) leaves no trace. Returns false, having printed why,
    // when the recording could not be written.
    bool End(bool started);

private:
    struct Held {
        int64_t us;
        std::string line;
    };
    // The notifications held, by subscription; each subscription's last `windowUs`.
    struct Flight {
        int64_t windowUs = 0;
        int64_t gapUs = 0;
        int64_t keepUntilUs = -1; // written as they come until then
        std::map<uint32_t, std::deque<Held>> held;
        std::map<uint32_t, int64_t> lastUs;
    };
    // Writes what is held from `fromUs` on, in time order, and forgets the rest.
    void writeHeld(int64_t fromUs);

    std::unique_ptr<RecordingWriter> writer_;
    std::unique_ptr<Flight> flight_;
};

} // namespace quorvel::probe
