// The recording writer against its reader. Whatever a library did, as the probe can record it
// (any card count and query answers, subscriptions to any card index, notifications at any
// times that do not go back, with any message parameters), the written recording reads back as
// exactly those facts.

#include "fuzz_check.h"
#include "recording_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

using quorvel::kCardNameCapacity;
using quorvel::kMostPpis;
using quorvel::ListedCardCount;
using namespace quorvel::recording;

namespace {

// The fuzzer's bytes as a source of values; zeros once they run out.
class Facts {
public:
    Facts(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    template <typename Integer> Integer next() {
        Integer value{};
        const std::size_t taken = std::min(sizeof value, size_ - at_);
        std::memcpy(&value, data_ + at_, taken);
        at_ += taken;
        return value;
    }
    // A number from 0 to `most`, leaning to small ones so that short inputs reach every case.
    uint32_t upTo(uint32_t most) {
        const auto value = next<uint32_t>();
        return (value & 0x80000000u) ? value % (most + 1) : (value & 0xFFu) % (most + 1);
    }
    bool empty() const { return at_ >= size_; }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

Recording recordingOf(Facts &facts) {
    Recording recording;
    const auto count = facts.next<int32_t>();
    // Large counts as they are, but only a few card lines, or one input would take a second.
    recording.cardCount = (count & 0x100) ? count : count % 8;
    recording.cards.resize(static_cast<std::size_t>(ListedCardCount(recording.cardCount)));
    for (CardRecord &card : recording.cards) {
        card.result = facts.next<int32_t>();
        if (card.result == 0) {
            card.lastError = facts.next<uint32_t>();
            continue;
        }
        card.deviceId = facts.next<uint32_t>();
        card.nameSize = facts.upTo(kCardNameCapacity);
        for (uint32_t i = 1; i < card.nameSize; ++i)
            card.name += static_cast<char>(facts.next<uint8_t>());
    }
    int64_t now = 0;
    while (!facts.empty()) {
        now += facts.upTo(3) == 0 ? facts.next<uint32_t>() : facts.upTo(2);
        now = std::min(now, std::numeric_limits<int64_t>::max() / 2);
        if (recording.subscriptions.empty() || facts.upTo(3) == 0) {
            SubscriptionRecord subscription{.id = facts.next<uint32_t>(),
                                            .card = facts.next<int32_t>(),
                                            .ppis = facts.upTo(facts.upTo(15) == 0 ? kMostPpis : 4),
                                            .context = facts.next<uint32_t>(),
                                            .us = now};
            // Ids are unique: the probe counts them out.
            while (
                std::any_of(recording.subscriptions.begin(), recording.subscriptions.end(),
                            [&](const SubscriptionRecord &s) { return s.id == subscription.id; }))
                ++subscription.id;
            recording.subscriptions.push_back(subscription);
            continue;
        }
        const SubscriptionRecord &of = recording.subscriptions[facts.upTo(
            static_cast<uint32_t>(recording.subscriptions.size() - 1))];
        NotificationRecord notification{.us = now,
                                        .subscription = of.id,
                                        .parameters =
                                            MessageParameters{.wParam = facts.next<uint64_t>(),
                                                              .lParam = facts.next<int64_t>()}};
        notification.bytes.resize(3 * std::size_t{of.ppis});
        for (uint8_t &byte : notification.bytes)
            byte = facts.next<uint8_t>();
        recording.notifications.push_back(std::move(notification));
    }
    return recording;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    Facts facts(data, size);
    const Recording recording = recordingOf(facts);
    const std::string written = WriteRecording(recording);
    const RecordingResult read = ParseRecording(written, "written.rec");
    if (!read.ok())
        std::fprintf(stderr, "%s\n", read.error.c_str());
    QUORVEL_FUZZ_CHECK(read.ok());
    QUORVEL_FUZZ_CHECK(read.warning.empty());
    QUORVEL_FUZZ_CHECK(read.recording == recording);
    return 0;
}
