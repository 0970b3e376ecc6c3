#include "line_fields.h"
#include "line_splitter.h"
#include "object_reader.h"
#include "recording.h"

#include <optional>

namespace quorvel::recording {

using detail::Fields;
using detail::LineSplitter;
using detail::ObjectReader;

namespace {

constexpr size_t kCursorChunk = size_t{64} << 10;

} // namespace

// The cursor reads on from where it stopped with a line reader of its own, taking only the
// notification lines of its subscription; the file was found valid by its scan, so each line
// needs only its JSON and its fields.
struct NotificationCursor::State {
    std::shared_ptr<const RecordingFile> file;
    RecordedSubscription subscription;
    std::optional<LineSplitter> lines;
    ObjectReader reader;
    NotificationRecord notification;
    uint64_t read = 0;
};

NotificationCursor::NotificationCursor(std::shared_ptr<const RecordingFile> file,
                                       const RecordedSubscription &subscription)
    : state_(std::make_unique<State>()) {
    state_->file = std::move(file);
    state_->subscription = subscription;
    rewind();
}

NotificationCursor::~NotificationCursor() = default;

void NotificationCursor::rewind() {
    state_->lines.emplace(state_->file->descriptor(), state_->subscription.firstOffset,
                          kCursorChunk);
    state_->read = 0;
}

const NotificationRecord *NotificationCursor::next() {
    State &state = *state_;
    std::string error;
    while (state.read < state.subscription.notifications) {
        std::string_view line;
        if (state.lines->next(line) != LineSplitter::Got::Line || !state.reader.read(line))
            return nullptr;
        Fields fields;
        std::string_view type;
        uint32_t id = 0;
        if (!fields.take(state.reader.fields(), error) || !fields.string<key::kType>(type, error))
            return nullptr;
        if (type != type::kNotification || !fields.integer<key::kSubscription>(id, error) ||
            id != state.subscription.subscription.id)
            continue;
        if (!fields.integer<key::kUs>(state.notification.us, error, 0) ||
            !fields.bytes<key::kBytes>(state.notification.bytes, error))
            return nullptr;
        state.notification.subscription = id;
        ++state.read;
        return &state.notification;
    }
    return nullptr;
}

} // namespace quorvel::recording
