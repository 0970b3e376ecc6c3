// Reading a recording file: its lines split out of it, each parsed once where it lies by
// simdjson's DOM parser (which picks the machine's fastest instructions when it runs), its values
// looked up by key, and the rules of each kind of line and of what may come after what. A line is
// judged in time linear in its length: the parse is; a line makes at most six look-ups, each a
// walk over the object's members; the check for keys twice or of another kind is one more walk.

#include "recording.h"

#include "hex_digits.h"

#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <unordered_map>

namespace quorvel::recording {

namespace {

constexpr size_t kScanChunk = size_t{1} << 20;
constexpr size_t kCursorChunk = size_t{64} << 10;

// A key or value as a message shows it: printable ASCII as it is, other bytes as \xNN, and cut
// short, so that a message stays one readable line whatever the file holds.
std::string shown(std::string_view text) {
    constexpr size_t kMostShown = 40;
    std::string out = "\"";
    for (const char c : text.substr(0, kMostShown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\')
            quorvel::text::AppendByteEscape(out, byte);
        else
            out += c;
    }
    return out + (text.size() > kMostShown ? "...\"" : "\"");
}

std::string at(std::string_view fileName, size_t line, const std::string &message) {
    return std::string(fileName) + ":" + std::to_string(line) + ": " + message;
}

std::string cannotRead(std::string_view fileName, int error) {
    std::string message = "\"";
    message += fileName;
    return message + "\" cannot be read: " + std::strerror(error);
}

// The lines of a file from an offset on. simdjson's padding follows what is read, so that a
// line is parsed where it lies in the buffer.
class LineSplitter {
public:
    enum class Got { Line, End, CutShort, TooLong, Failed };

    LineSplitter(int fd, uint64_t offset, size_t chunk)
        : fd_(fd), base_(offset), buffer_(chunk + simdjson::SIMDJSON_PADDING) {}

    // The next line, without its line feed; a last line without one is handed out as CutShort.
    Got next(std::string_view &line) {
        while (true) {
            const char *data = buffer_.data();
            if (const void *found = std::memchr(data + scanned_, '\n', end_ - scanned_)) {
                const auto lineEnd = static_cast<size_t>(static_cast<const char *>(found) - data);
                if (lineEnd + 1 - begin_ > kLongestLine)
                    return Got::TooLong;
                line = {data + begin_, lineEnd - begin_};
                begin_ = scanned_ = lineEnd + 1;
                return Got::Line;
            }
            scanned_ = end_;
            if (end_ - begin_ >= kLongestLine)
                return Got::TooLong;
            const Got more = readMore();
            if (more == Got::Line)
                continue;
            if (more == Got::Failed || begin_ == end_)
                return more;
            line = {buffer_.data() + begin_, end_ - begin_};
            begin_ = scanned_ = end_;
            return Got::CutShort;
        }
    }

    // Where the next line starts in the file.
    uint64_t offset() const { return base_ + begin_; }
    int error() const { return error_; }

private:
    // Line when more was read. The buffer grows only for a line longer than it.
    Got readMore() {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        base_ += begin_;
        end_ -= begin_;
        scanned_ -= begin_;
        begin_ = 0;
        const size_t capacity = buffer_.size() - simdjson::SIMDJSON_PADDING;
        if (end_ == capacity)
            buffer_.resize(std::min(2 * capacity, kLongestLine) + simdjson::SIMDJSON_PADDING);
        ssize_t got = 0;
        do {
            got = pread(fd_, buffer_.data() + end_,
                        buffer_.size() - simdjson::SIMDJSON_PADDING - end_,
                        static_cast<off_t>(base_ + end_));
        } while (got < 0 && errno == EINTR);
        if (got < 0)
            error_ = errno;
        end_ += static_cast<size_t>(std::max<ssize_t>(got, 0));
        return got < 0 ? Got::Failed : got == 0 ? Got::End : Got::Line;
    }

    int fd_;
    uint64_t base_; // the offset of buffer_[0] in the file
    std::vector<char> buffer_;
    size_t begin_ = 0;   // of the next line
    size_t scanned_ = 0; // no line feed before this
    size_t end_ = 0;     // of what has been read
    int error_ = 0;
};

// One line's object and its values, each false with `error` set when the line does not hold
// what is asked.
class LineObject {
public:
    // Parses the line where it lies, the splitter's padding after it.
    bool parse(std::string_view line, std::string &error) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] != '{') {
            error = "not JSON: a line holds one object, starting with { (column " +
                    std::to_string(std::min(first, line.size()) + 1) + ")";
            return false;
        }
        simdjson::dom::element root;
        const simdjson::error_code status =
            parser_.parse(line.data(), line.size(), false).get(root);
        if (status == simdjson::MEMALLOC || status == simdjson::CAPACITY)
            throw std::bad_alloc();
        if (status != simdjson::SUCCESS)
            error = std::string("not JSON: ") + simdjson::error_message(status);
        // A document that starts with { is an object.
        return status == simdjson::SUCCESS && root.get_object().get(object_) == simdjson::SUCCESS;
    }

    bool string(std::string_view key, std::string_view &out, std::string &error) const {
        simdjson::dom::element value;
        if (!find(key, value, error))
            return false;
        if (value.get_string().get(out) != simdjson::SUCCESS)
            error = shown(key) + " must be a string";
        return value.is_string();
    }

    template <typename Integer>
    bool integer(std::string_view key, Integer &out, std::string &error,
                 int64_t min = std::numeric_limits<Integer>::min(),
                 int64_t max = std::numeric_limits<Integer>::max()) const {
        simdjson::dom::element value;
        if (!find(key, value, error))
            return false;
        int64_t number = 0;
        if (value.get_int64().get(number) == simdjson::SUCCESS && number >= min && number <= max) {
            out = static_cast<Integer>(number);
            return true;
        }
        if (value.is_int64() || value.is_uint64()) {
            error = shown(key) + " is " + simdjson::to_string(value) + ", not from " +
                    std::to_string(min) + " to " + std::to_string(max);
        } else {
            error =
                shown(key) + " must be an integer" +
                (value.is_double() ? ": numbers in a recording have no fraction or exponent" : "");
        }
        return false;
    }

    // A number of 64 bits without a sign, 0 to 2^64 - 1.
    bool unsignedInteger(std::string_view key, uint64_t &out, std::string &error) const {
        simdjson::dom::element value;
        if (!find(key, value, error))
            return false;
        if (value.get_uint64().get(out) == simdjson::SUCCESS)
            return true;
        if (value.is_int64()) {
            error = shown(key) + " is " + simdjson::to_string(value) + ", not from 0 to " +
                    std::to_string(std::numeric_limits<uint64_t>::max());
        } else {
            error =
                shown(key) + " must be an integer" +
                (value.is_double() ? ": numbers in a recording have no fraction or exponent" : "");
        }
        return false;
    }

    bool has(std::string_view key) const {
        simdjson::dom::element value;
        return object_.at_key(key).get(value) == simdjson::SUCCESS;
    }

    // Bytes as upper-case hexadecimal, two digits a byte, no blanks.
    bool bytes(std::string_view key, std::vector<uint8_t> &out, std::string &error) const {
        std::string_view text;
        if (!string(key, text, error))
            return false;
        if (text.size() % 2 != 0) {
            error = shown(key) + " has an odd number of hex digits (" +
                    std::to_string(text.size()) + "): two make a byte";
            return false;
        }
        out.resize(text.size() / 2);
        for (size_t i = 0; i < text.size(); i += 2) {
            const int high = quorvel::text::kHexDigitValues[static_cast<unsigned char>(text[i])];
            const int low = quorvel::text::kHexDigitValues[static_cast<unsigned char>(text[i + 1])];
            if (high < 0 || low < 0) {
                error = shown(key) + " holds " + shown(text.substr(i, 2)) + " at digit " +
                        std::to_string(i + (high < 0 ? 1 : 2)) +
                        ": bytes are upper-case hex digits 0-9 and A-F";
                return false;
            }
            out[i / 2] = static_cast<uint8_t>(high * 16 + low);
        }
        return true;
    }

    // Once every one of `keys` has been found: whether they are all the line holds, once each.
    bool onlyKeys(std::span<const std::string_view> keys, std::string &error) const {
        if (object_.size() == keys.size())
            return true;
        uint32_t seen = 0; // a bit per key
        for (const simdjson::dom::key_value_pair member : object_) {
            const auto known = std::find(keys.begin(), keys.end(), member.key);
            const uint32_t bit = 1u << (known - keys.begin());
            if (known == keys.end() || (seen & bit)) {
                error = known == keys.end() ? "unknown key " + shown(member.key)
                                            : "the key " + shown(member.key) + " is given twice";
                return false;
            }
            seen |= bit;
        }
        return true;
    }

private:
    bool find(std::string_view key, simdjson::dom::element &value, std::string &error) const {
        if (object_.at_key(key).get(value) == simdjson::SUCCESS)
            return true;
        error = "the key " + shown(key) + " is missing";
        return false;
    }

    simdjson::dom::parser parser_;
    simdjson::dom::object object_;
};

// Reads the lines one after the other into a scan, keeping what the rules between lines need:
// the cards counted, where each subscription is in the scan, the last time.
class LineRules {
public:
    LineRules(RecordingScan &scan, const RecordingFile::OnNotification &onNotification)
        : scan_(scan), onNotification_(onNotification) {}

    // `next` is the offset of the line after this one.
    bool readLine(size_t number, const LineObject &line, uint64_t next, std::string &error) {
        if (number == 1)
            return readHeader(line, error);
        std::string_view type;
        if (!line.string(key::kType, type, error))
            return false;
        // The most frequent first.
        const bool notification = type == type::kNotification;
        if (notification || type == type::kSubscription) {
            return cardsComplete("before this line", error) &&
                   (notification ? readNotification(number, line, error)
                                 : readSubscription(number, line, next, error));
        }
        if (type == type::kCards)
            return readCards(line, error);
        if (type == type::kCard)
            return readCard(line, error);
        error = "unknown type " + shown(type);
        return false;
    }

    // Whether the card count and every card listed have come, `when` saying at which point.
    bool cardsComplete(const char *when, std::string &error) const {
        const auto cardsRead = static_cast<int32_t>(scan_.cards.size());
        if (countGiven_ && cardsRead >= ListedCardCount(scan_.cardCount))
            return true;
        error = countGiven_
                    ? "card " + std::to_string(cardsRead) + " of the " +
                          std::to_string(scan_.cardCount) + " counted is missing " + when
                    : std::string("the card count ({\"type\":\"cards\",...}) is missing ") + when;
        return false;
    }

private:
    bool readHeader(const LineObject &line, std::string &error) {
        std::string_view format;
        if (!line.string(key::kFormat, format, error) || format != kFormatName) {
            error = "not a recording: the first line is {\"format\":\"" + std::string(kFormatName) +
                    "\",\"version\":" + std::to_string(kFormatVersion) + "}" +
                    (format.empty() ? "" : ", not of format " + shown(format));
            return false;
        }
        if (!line.integer(key::kVersion, version_, error))
            return false;
        if (version_ < kOldestFormatVersion || version_ > kFormatVersion) {
            error = "version " + std::to_string(version_) + " is not known; this reader knows " +
                    "versions " + std::to_string(kOldestFormatVersion) + " to " +
                    std::to_string(kFormatVersion);
            return false;
        }
        return line.onlyKeys(kHeaderKeys, error);
    }

    bool readCards(const LineObject &line, std::string &error) {
        if (countGiven_) {
            error = "the card count is given twice";
            return false;
        }
        countGiven_ =
            line.integer(key::kCount, scan_.cardCount, error) && line.onlyKeys(kCardsKeys, error);
        return countGiven_;
    }

    bool readCard(const LineObject &line, std::string &error) {
        const auto cardsRead = static_cast<int32_t>(scan_.cards.size());
        int32_t index = 0;
        if (!countGiven_)
            error = "a card line comes after the card count ({\"type\":\"cards\",...})";
        if (!countGiven_ || !line.integer(key::kIndex, index, error))
            return false;
        if (cardsRead >= ListedCardCount(scan_.cardCount) || index != cardsRead) {
            error = cardsRead >= ListedCardCount(scan_.cardCount)
                        ? "card " + std::to_string(index) + " is one more than the " +
                              std::to_string(scan_.cardCount) + " cards counted"
                        : "card " + std::to_string(index) + " where card " +
                              std::to_string(cardsRead) +
                              " is due: cards come once each, in index order";
            return false;
        }
        CardRecord card;
        if (!line.integer(key::kResult, card.result, error))
            return false;
        if (card.result == 0) {
            if (!line.integer(key::kLastError, card.lastError, error) ||
                !line.onlyKeys(kFailedCardKeys, error))
                return false;
        } else {
            if (!line.integer(key::kDeviceId, card.deviceId, error) ||
                !line.integer(key::kNameSize, card.nameSize, error, 0, kCardNameCapacity) ||
                !line.bytes(key::kName, name_, error) || !line.onlyKeys(kDescribedCardKeys, error))
                return false;
            const size_t expected = card.nameSize == 0 ? 0 : card.nameSize - 1;
            if (name_.size() != expected) {
                error = "\"name\" holds " + std::to_string(name_.size()) +
                        " bytes, but a name size of " + std::to_string(card.nameSize) + " means " +
                        std::to_string(expected) + " (the NUL is not recorded)";
                return false;
            }
            card.name.assign(name_.begin(), name_.end());
        }
        scan_.cards.push_back(std::move(card));
        return true;
    }

    // A subscription may be to any card index: the library granted it, whatever it counted.
    bool readSubscription(size_t number, const LineObject &line, uint64_t next,
                          std::string &error) {
        SubscriptionRecord made;
        if (!line.integer(key::kId, made.id, error) ||
            !line.integer(key::kCard, made.card, error) ||
            !line.integer(key::kPpis, made.ppis, error, 0, kMostPpis) ||
            !line.integer(key::kContext, made.context, error) ||
            !readTime(number, line, made.us, error) || !line.onlyKeys(kSubscriptionKeys, error))
            return false;
        if (!places_.emplace(made.id, scan_.subscriptions.size()).second) {
            error = "subscription " + std::to_string(made.id) +
                    " is made twice; ids name one subscription each";
            return false;
        }
        scan_.subscriptions.push_back(
            {.subscription = made, .firstOffset = next, .lastUs = made.us});
        return true;
    }

    bool readNotification(size_t number, const LineObject &line, std::string &error) {
        NotificationRecord &notification = notification_;
        if (!readTime(number, line, notification.us, error) ||
            !line.integer(key::kSubscription, notification.subscription, error) ||
            !readParameters(line, notification, error) ||
            !line.bytes(key::kBytes, notification.bytes, error) ||
            (version_ == 1 ? !line.onlyKeys(kVersion1NotificationKeys, error)
                           : !line.onlyKeys(kNotificationKeys, error)))
            return false;
        const auto place = places_.find(notification.subscription);
        const auto of = [&] { return "subscription " + std::to_string(notification.subscription); };
        if (place == places_.end()) {
            error = "a notification of " + of() + ", which no line before made";
            return false;
        }
        RecordedSubscription &made = scan_.subscriptions[place->second];
        const uint64_t expected = 3 * uint64_t{made.subscription.ppis};
        if (notification.bytes.size() != expected) {
            error = "\"bytes\" holds " + std::to_string(notification.bytes.size()) +
                    " bytes, but " + of() + " has " + std::to_string(made.subscription.ppis) +
                    " PPIs: " + std::to_string(expected) + " bytes";
            return false;
        }
        ++made.notifications;
        made.lastUs = notification.us;
        if (onNotification_)
            onNotification_(notification);
        return true;
    }

    // Every notification of version 2 has its message's parameters; version 1 kept none.
    bool readParameters(const LineObject &line, NotificationRecord &notification,
                        std::string &error) const {
        notification.parameters.reset();
        if (version_ == 1)
            return true;
        MessageParameters &parameters = notification.parameters.emplace();
        return line.unsignedInteger(key::kWParam, parameters.wParam, error) &&
               line.integer(key::kLParam, parameters.lParam, error);
    }

    bool readTime(size_t number, const LineObject &line, int64_t &us, std::string &error) {
        if (!line.integer(key::kUs, us, error, 0))
            return false;
        if (us < lastTime_) {
            error = "the time goes backwards: " + std::to_string(us) + " us after " +
                    std::to_string(lastTime_) + " us on line " + std::to_string(lastTimeLine_);
            return false;
        }
        lastTime_ = us;
        lastTimeLine_ = number;
        return true;
    }

    RecordingScan &scan_;
    const RecordingFile::OnNotification &onNotification_;
    int64_t version_ = 0;
    bool countGiven_ = false;
    std::unordered_map<uint32_t, size_t> places_; // in scan_.subscriptions, by id
    int64_t lastTime_ = 0;
    size_t lastTimeLine_ = 0;
    NotificationRecord notification_;
    std::vector<uint8_t> name_;
};

} // namespace

Result<std::shared_ptr<RecordingFile>> RecordingFile::Open(const std::string &path) {
    // Without O_NONBLOCK a FIFO without a writer would hold the open for good.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status = {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        std::string error = fd < 0 ? cannotRead(path, errno)
                                   : "\"" + path + "\" cannot be read: not a regular file";
        if (fd >= 0)
            close(fd);
        return {.error = std::move(error)};
    }
    return {.value = std::shared_ptr<RecordingFile>(new RecordingFile(fd))};
}

RecordingFile::~RecordingFile() {
    close(fd_);
}

RecordingScan RecordingFile::Scan(std::string_view fileName,
                                  const OnNotification &onNotification) const {
    RecordingScan scan;
    LineSplitter lines(fd_, 0, kScanChunk);
    LineObject object;
    LineRules rules(scan, onNotification);
    std::string message;
    LineSplitter::Got got = LineSplitter::Got::Line;
    std::string_view line;
    while ((got = lines.next(line)) == LineSplitter::Got::Line) {
        const size_t number = ++scan.lines;
        if (!object.parse(line, message) ||
            !rules.readLine(number, object, lines.offset(), message)) {
            scan.error = at(fileName, number, message);
            break;
        }
    }
    // At the end of the file, what the lines read make of it: a recording, one cut short (the
    // cut line left out), or no recording.
    const std::string cutShort = "the last line has no line end: the recording is cut short";
    const size_t last = scan.lines + (got == LineSplitter::Got::End ? 0 : 1);
    if (!scan.ok() || got == LineSplitter::Got::Line) {
    } else if (got == LineSplitter::Got::TooLong) {
        scan.error = at(fileName, last,
                        "the line is longer than " + std::to_string(kLongestLine) +
                            " bytes, the longest a recording holds");
    } else if (got == LineSplitter::Got::Failed) {
        scan.error = cannotRead(fileName, lines.error());
    } else if (last == 0) {
        scan.error = at(fileName, 1, "the file is empty, not a recording");
    } else if (!rules.cardsComplete("when the recording ends", message)) {
        scan.error = at(fileName, last, got == LineSplitter::Got::CutShort ? cutShort : message);
    } else if (got == LineSplitter::Got::CutShort) {
        scan.warning =
            at(fileName, last, cutShort + "; it is read up to line " + std::to_string(scan.lines));
    }
    if (!scan.ok()) {
        scan.cards.clear();
        scan.subscriptions.clear();
    }
    return scan;
}

// The cursor reads on from where it stopped with a line splitter of its own, taking only the
// notification lines of its subscription; the file was found valid by its scan, so each line
// needs only its JSON and its fields.
struct NotificationCursor::State {
    std::shared_ptr<const RecordingFile> file;
    RecordedSubscription subscription;
    std::optional<LineSplitter> lines{};
    LineObject object{};
    NotificationRecord notification{};
    uint64_t read = 0;
};

NotificationCursor::NotificationCursor(std::shared_ptr<const RecordingFile> file,
                                       const RecordedSubscription &subscription)
    : state_(new State{.file = std::move(file), .subscription = subscription}) {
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
    std::string_view line, type;
    uint32_t id = 0;
    while (state.read < state.subscription.notifications) {
        if (state.lines->next(line) != LineSplitter::Got::Line ||
            !state.object.parse(line, error) || !state.object.string(key::kType, type, error))
            return nullptr;
        if (type != type::kNotification || !state.object.integer(key::kSubscription, id, error) ||
            id != state.subscription.subscription.id)
            continue;
        if (!state.object.integer(key::kUs, state.notification.us, error, 0) ||
            !state.object.bytes(key::kBytes, state.notification.bytes, error))
            return nullptr;
        // The scan found the file valid: the parameters are there exactly when its version has
        // them.
        state.notification.parameters.reset();
        if (state.object.has(key::kLParam)) {
            MessageParameters &parameters = state.notification.parameters.emplace();
            if (!state.object.unsignedInteger(key::kWParam, parameters.wParam, error) ||
                !state.object.integer(key::kLParam, parameters.lParam, error))
                return nullptr;
        }
        state.notification.subscription = id;
        ++state.read;
        return &state.notification;
    }
    return nullptr;
}

} // namespace quorvel::recording
