// The recording reader, on a file as the program reads it. For any text, the scan either refuses
// it with a message that names the file and a line the text has, keeping nothing of it, or reads
// a recording that keeps the format's rules; each subscription's cursor plays its notifications
// as the scan read them; written out again, the recording reads back unchanged (a version-1
// notification with zeros for the parameters it did not keep), and writing it twice gives the
// same text. Only a text whose last line has no line end is read with a warning.

#include "fuzz_check.h"
#include "recording_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using quorvel::kCardNameCapacity;
using namespace quorvel::recording;

namespace {

void checkRules(const Recording &recording) {
    QUORVEL_FUZZ_CHECK(recording.cards.size() ==
                       static_cast<size_t>(std::max(recording.cardCount, 0)));
    for (const CardRecord &card : recording.cards) {
        QUORVEL_FUZZ_CHECK(card.nameSize <= kCardNameCapacity);
        QUORVEL_FUZZ_CHECK(card.name.size() == (card.nameSize == 0 ? 0 : card.nameSize - 1));
    }
    for (const NotificationRecord &notification : recording.notifications) {
        const auto made = std::find_if(
            recording.subscriptions.begin(), recording.subscriptions.end(),
            [&](const SubscriptionRecord &s) { return s.id == notification.subscription; });
        QUORVEL_FUZZ_CHECK(made != recording.subscriptions.end());
        QUORVEL_FUZZ_CHECK(made->us <= notification.us);
        QUORVEL_FUZZ_CHECK(notification.bytes.size() == 3 * uint64_t{made->ppis});
    }
}

// Each subscription's cursor reads its notifications as the scan did, again after a rewind.
void checkCursors(std::string_view text, const Recording &recording) {
    const TextFile textFile(text);
    const std::shared_ptr<const RecordingFile> file = RecordingFile::Open(textFile.path()).value;
    QUORVEL_FUZZ_CHECK(file != nullptr);
    const RecordingScan scan = file->Scan("fuzz.rec");
    QUORVEL_FUZZ_CHECK(scan.ok());
    for (const RecordedSubscription &made : scan.subscriptions) {
        NotificationCursor cursor(file, made);
        for (int round = 0; round < 2; ++round, cursor.rewind()) {
            uint64_t played = 0;
            for (const NotificationRecord &notification : recording.notifications) {
                if (notification.subscription != made.subscription.id)
                    continue;
                const NotificationRecord *next = cursor.next();
                QUORVEL_FUZZ_CHECK(next != nullptr && *next == notification);
                ++played;
            }
            QUORVEL_FUZZ_CHECK(played == made.notifications && cursor.next() == nullptr);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const RecordingResult result = ParseRecording(text, "fuzz.rec");
    if (!result.ok()) {
        const std::string_view prefix = "fuzz.rec:";
        QUORVEL_FUZZ_CHECK(result.error.starts_with(prefix));
        const size_t colon = result.error.find(": ", prefix.size());
        QUORVEL_FUZZ_CHECK(colon != std::string::npos && colon > prefix.size());
        const std::string lineText = result.error.substr(prefix.size(), colon - prefix.size());
        QUORVEL_FUZZ_CHECK(lineText.find_first_not_of("0123456789") == std::string::npos);
        const size_t line = std::stoul(lineText);
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        QUORVEL_FUZZ_CHECK(line >= 1 && line <= lines);
        QUORVEL_FUZZ_CHECK(result.error.find('\n') == std::string::npos);
        QUORVEL_FUZZ_CHECK(result.recording == Recording{});
        return 0;
    }
    QUORVEL_FUZZ_CHECK(text.ends_with('\n') == result.warning.empty());
    QUORVEL_FUZZ_CHECK(result.warning.empty() || result.warning.starts_with("fuzz.rec:"));
    checkRules(result.recording);
    checkCursors(text, result.recording);
    // Written again, it is of the writer's version, whose notifications all have parameters: a
    // version-1 notification gets zeros.
    Recording rewritten = result.recording;
    for (NotificationRecord &notification : rewritten.notifications)
        notification.parameters = notification.parameters.value_or(MessageParameters{});
    const std::string written = WriteRecording(result.recording);
    const RecordingResult again = ParseRecording(written, "written.rec");
    QUORVEL_FUZZ_CHECK(again.ok());
    QUORVEL_FUZZ_CHECK(again.recording == rewritten);
    QUORVEL_FUZZ_CHECK(WriteRecording(again.recording) == written);
    return 0;
}
