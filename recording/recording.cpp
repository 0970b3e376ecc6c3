#include "recording.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>

namespace quorvel::recording {

namespace {

// ---- A strict reader of one flat JSON object: strings, integers and booleans as values.

struct Value {
    enum class Kind { String, Integer, Boolean };
    Kind kind = Kind::String;
    std::string text;
    int64_t integer = 0;
    bool boolean = false;
};

struct Field {
    std::string key;
    Value value;
};

// A key or value as a message shows it: printable ASCII as it is, other bytes as \xNN, and cut
// short, so a message stays one readable line whatever the file holds.
std::string shown(std::string_view text) {
    constexpr size_t kMostShown = 40;
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < kMostShown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
            constexpr char kDigits[] = "0123456789ABCDEF";
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (text.size() > kMostShown)
        out += "...";
    return out + "\"";
}

void appendUtf8(std::string &out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

class ObjectReader {
public:
    explicit ObjectReader(std::string_view line) : line_(line) {}

    // The fields of the line's object in their order; false with error() set when the line is
    // not one JSON object of the kind this format uses.
    bool read(std::vector<Field> &fields) {
        skipBlanks();
        if (!take('{'))
            return fail("not JSON: a line holds one object, starting with {");
        skipBlanks();
        if (!take('}')) {
            while (true) {
                Field field;
                skipBlanks();
                if (peek() != '"')
                    return fail("not JSON: a key in double quotes is expected");
                if (!readString(field.key))
                    return false;
                skipBlanks();
                if (!take(':'))
                    return fail("not JSON: a colon is expected after the key");
                skipBlanks();
                if (!readValue(field.value))
                    return false;
                fields.push_back(std::move(field));
                skipBlanks();
                if (take('}'))
                    break;
                if (!take(','))
                    return fail("not JSON: a comma or } is expected");
            }
        }
        skipBlanks();
        if (at_ != line_.size())
            return fail("not JSON: nothing may follow the object on its line");
        return true;
    }

    const std::string &error() const { return error_; }

private:
    bool fail(const std::string &message) {
        error_ = message + " (column " + std::to_string(at_ + 1) + ")";
        return false;
    }
    int peek() const { return at_ < line_.size() ? static_cast<unsigned char>(line_[at_]) : -1; }
    bool take(char c) {
        if (peek() != static_cast<unsigned char>(c))
            return false;
        ++at_;
        return true;
    }
    void skipBlanks() {
        // A line feed never reaches here; a carriage return is what a mail may add.
        while (peek() == ' ' || peek() == '\t' || peek() == '\r')
            ++at_;
    }
    bool takeWord(std::string_view word) {
        if (line_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    bool readValue(Value &value) {
        const int c = peek();
        if (c == '"') {
            value.kind = Value::Kind::String;
            return readString(value.text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            value.kind = Value::Kind::Integer;
            return readInteger(value.integer);
        }
        for (const bool word : {true, false}) {
            if (takeWord(word ? "true" : "false")) {
                value.kind = Value::Kind::Boolean;
                value.boolean = word;
                return true;
            }
        }
        if (c == '{' || c == '[' || takeWord("null"))
            return fail("a value here is a string, an integer, true or false");
        return fail("not JSON: a value is expected");
    }

    bool readInteger(int64_t &out) {
        const size_t start = at_;
        take('-');
        if (peek() == '0') {
            ++at_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++at_;
        } else {
            return fail("not JSON: a digit is expected");
        }
        if (peek() == '.' || peek() == 'e' || peek() == 'E')
            return fail("numbers in a recording are integers");
        if (peek() >= '0' && peek() <= '9')
            return fail("not JSON: a number does not start with 0");
        const auto [end, ec] = std::from_chars(line_.data() + start, line_.data() + at_, out);
        if (ec != std::errc{}) {
            at_ = start;
            return fail("the number is too large");
        }
        return end == line_.data() + at_;
    }

    bool readHex4(uint32_t &out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek();
            uint32_t digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<uint32_t>(c - 'A' + 10);
            else
                return fail("not JSON: \\u needs four hex digits");
            out = out * 16 + digit;
            ++at_;
        }
        return true;
    }

    bool readString(std::string &out) {
        ++at_; // the opening quote
        while (true) {
            const int c = peek();
            if (c < 0)
                return fail("not JSON: the string has no closing quote");
            ++at_;
            if (c == '"')
                return true;
            if (c < 0x20)
                return fail("not JSON: a control character inside a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            const int escaped = peek();
            ++at_;
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                out += static_cast<char>(escaped);
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                uint32_t unit = 0;
                if (!readHex4(unit))
                    return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return fail("not JSON: a \\u escape holds half a character");
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    uint32_t low = 0;
                    if (!takeWord("\\u") || !readHex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return fail("not JSON: a \\u escape holds half a character");
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, unit);
                break;
            }
            default:
                --at_;
                return fail("not JSON: an unknown escape after a backslash");
            }
        }
    }

    std::string_view line_;
    size_t at_ = 0;
    std::string error_;
};

// ---- The fields of one line as this format reads them: each key once, each of its kind.

class Fields {
public:
    // False with the error set when a key is given twice.
    bool take(std::vector<Field> fields, std::string &error) {
        for (auto &field : fields) {
            if (!fields_.emplace(field.key, std::move(field.value)).second) {
                error = "the key " + shown(field.key) + " is given twice";
                return false;
            }
        }
        return true;
    }

    bool has(const std::string &key) const { return fields_.count(key) != 0; }

    bool string(const std::string &key, std::string &out, std::string &error) {
        const Value *value = find(key, Value::Kind::String, "a string", error);
        if (value)
            out = value->text;
        return value != nullptr;
    }

    template <typename Integer>
    bool integer(const std::string &key, Integer &out, std::string &error,
                 int64_t min = std::numeric_limits<Integer>::min(),
                 int64_t max = std::numeric_limits<Integer>::max()) {
        const Value *value = find(key, Value::Kind::Integer, "an integer", error);
        if (!value)
            return false;
        if (value->integer < min || value->integer > max) {
            error = "\"" + key + "\" is " + std::to_string(value->integer) + ", not from " +
                    std::to_string(min) + " to " + std::to_string(max);
            return false;
        }
        out = static_cast<Integer>(value->integer);
        return true;
    }

    // Bytes as upper-case hexadecimal, two digits a byte, no blanks.
    bool bytes(const std::string &key, std::vector<uint8_t> &out, std::string &error) {
        std::string text;
        if (!string(key, text, error))
            return false;
        if (text.size() % 2 != 0) {
            error = "\"" + key + "\" has an odd number of hex digits (" +
                    std::to_string(text.size()) + "): two make a byte";
            return false;
        }
        out.clear();
        out.reserve(text.size() / 2);
        for (size_t i = 0; i < text.size(); i += 2) {
            const int high = digit(text[i]);
            const int low = digit(text[i + 1]);
            if (high < 0 || low < 0) {
                error = "\"" + key + "\" holds " + shown(text.substr(i, 2)) + " at digit " +
                        std::to_string(i + (high < 0 ? 1 : 2)) +
                        ": bytes are upper-case hex digits 0-9 and A-F";
                return false;
            }
            out.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        return true;
    }

    // False with the error naming the first key that the line's kind does not use.
    bool noneBut(std::initializer_list<std::string_view> known, std::string &error) const {
        for (const auto &[key, value] : fields_) {
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                error = "unknown key " + shown(key);
                return false;
            }
        }
        return true;
    }

private:
    static int digit(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    const Value *find(const std::string &key, Value::Kind kind, const char *kindName,
                      std::string &error) const {
        const auto at = fields_.find(key);
        if (at == fields_.end()) {
            error = "the key \"" + key + "\" is missing";
            return nullptr;
        }
        if (at->second.kind != kind) {
            error = "\"" + key + "\" must be " + kindName;
            return nullptr;
        }
        return &at->second;
    }

    std::map<std::string, Value, std::less<>> fields_;
};

// ---- The recording's lines in their order.

class RecordingReader {
public:
    explicit RecordingReader(Recording &recording) : recording_(recording) {}

    bool readLine(size_t number, Fields &fields, std::string &error) {
        if (number == 1)
            return readHeader(fields, error);
        std::string type;
        if (!fields.string("type", type, error))
            return false;
        if (type == "cards")
            return readCards(fields, error);
        if (type == "card")
            return readCard(fields, error);
        if (type != "subscription" && type != "notification") {
            error = "unknown type " + shown(type);
            return false;
        }
        if (!cardsComplete("before this line", error))
            return false;
        if (type == "subscription")
            return readSubscription(number, fields, error);
        return readNotification(number, fields, error);
    }

    // At the end of the text: the recording holds what its first lines promised.
    bool finish(std::string &error) const {
        return cardsComplete("when the recording ends", error);
    }

private:
    bool readHeader(Fields &fields, std::string &error) {
        std::string format;
        if (!fields.has("format") || !fields.string("format", format, error) ||
            format != kFormatName) {
            error = "not a recording: the first line is {\"format\":\"" + std::string(kFormatName) +
                    "\",\"version\":" + std::to_string(kFormatVersion) + "}";
            if (!format.empty())
                error += ", not of format " + shown(format);
            return false;
        }
        int64_t version = 0;
        if (!fields.integer("version", version, error) ||
            !fields.noneBut({"format", "version"}, error))
            return false;
        if (version != kFormatVersion) {
            error = "version " + std::to_string(version) + " is not known; this reader knows " +
                    "version " + std::to_string(kFormatVersion);
            return false;
        }
        return true;
    }

    bool readCards(Fields &fields, std::string &error) {
        if (countGiven_) {
            error = "the card count is given twice";
            return false;
        }
        if (!fields.integer("count", recording_.cardCount, error) ||
            !fields.noneBut({"type", "count"}, error))
            return false;
        countGiven_ = true;
        return true;
    }

    bool readCard(Fields &fields, std::string &error) {
        if (!countGiven_) {
            error = "a card line comes after the card count ({\"type\":\"cards\",...})";
            return false;
        }
        int32_t index = 0;
        if (!fields.integer("index", index, error))
            return false;
        const size_t due = recording_.cards.size();
        if (static_cast<int64_t>(due) >= recording_.cardCount) {
            error = "card " + std::to_string(index) + " is one more than the " +
                    std::to_string(recording_.cardCount) + " cards counted";
            return false;
        }
        if (index < 0 || static_cast<size_t>(index) != due) {
            error = "card " + std::to_string(index) + " where card " + std::to_string(due) +
                    " is due: cards come once each, in index order";
            return false;
        }
        CardRecord card;
        if (!fields.integer("result", card.result, error))
            return false;
        if (card.result == 0) {
            if (!fields.integer("lastError", card.lastError, error) ||
                !fields.noneBut({"type", "index", "result", "lastError"}, error))
                return false;
        } else {
            if (!fields.integer("deviceId", card.deviceId, error) ||
                !fields.integer("nameSize", card.nameSize, error, 0, kMaxNameSize))
                return false;
            std::vector<uint8_t> name;
            if (!fields.bytes("name", name, error) ||
                !fields.noneBut({"type", "index", "result", "deviceId", "nameSize", "name"}, error))
                return false;
            const size_t expected = card.nameSize == 0 ? 0 : card.nameSize - 1;
            if (name.size() != expected) {
                error = "\"name\" holds " + std::to_string(name.size()) +
                        " bytes, but a name size of " + std::to_string(card.nameSize) + " means " +
                        std::to_string(expected) + " (the NUL is not recorded)";
                return false;
            }
            card.name.assign(name.begin(), name.end());
        }
        recording_.cards.push_back(std::move(card));
        return true;
    }

    // Whether the card count and every card counted have come, `when` saying at which point.
    bool cardsComplete(const char *when, std::string &error) const {
        if (!countGiven_) {
            error = std::string("the card count ({\"type\":\"cards\",...}) is missing ") + when;
            return false;
        }
        if (static_cast<int64_t>(recording_.cards.size()) < recording_.cardCount) {
            error = "card " + std::to_string(recording_.cards.size()) + " of the " +
                    std::to_string(recording_.cardCount) + " counted is missing " + when;
            return false;
        }
        return true;
    }

    bool readTime(size_t number, Fields &fields, int64_t &us, std::string &error) {
        if (!fields.integer("us", us, error, 0))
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

    bool readSubscription(size_t number, Fields &fields, std::string &error) {
        SubscriptionRecord subscription;
        if (!fields.integer("id", subscription.id, error) ||
            !fields.integer("card", subscription.card, error) ||
            !fields.integer("ppis", subscription.ppis, error) ||
            !fields.integer("context", subscription.context, error) ||
            !readTime(number, fields, subscription.us, error) ||
            !fields.noneBut({"type", "id", "card", "ppis", "context", "us"}, error))
            return false;
        if (subscription.card < 0 || subscription.card >= recording_.cardCount) {
            error = "subscription " + std::to_string(subscription.id) + " is to card " +
                    std::to_string(subscription.card) + ", not one of the " +
                    std::to_string(std::max(recording_.cardCount, 0)) + " cards counted";
            return false;
        }
        const auto [at, added] =
            subscriptionLines_.emplace(subscription.id, recording_.subscriptions.size());
        if (!added) {
            error = "subscription " + std::to_string(subscription.id) +
                    " is made twice; ids name one subscription each";
            return false;
        }
        recording_.subscriptions.push_back(subscription);
        return true;
    }

    bool readNotification(size_t number, Fields &fields, std::string &error) {
        NotificationRecord notification;
        if (!readTime(number, fields, notification.us, error) ||
            !fields.integer("subscription", notification.subscription, error) ||
            !fields.bytes("bytes", notification.bytes, error) ||
            !fields.noneBut({"type", "us", "subscription", "bytes"}, error))
            return false;
        const auto at = subscriptionLines_.find(notification.subscription);
        if (at == subscriptionLines_.end()) {
            error = "a notification of subscription " + std::to_string(notification.subscription) +
                    ", which no line before made";
            return false;
        }
        const uint64_t ppis = recording_.subscriptions[at->second].ppis;
        if (notification.bytes.size() != 3 * ppis) {
            error = "\"bytes\" holds " + std::to_string(notification.bytes.size()) +
                    " bytes, but subscription " + std::to_string(notification.subscription) +
                    " has " + std::to_string(ppis) + " PPIs: " + std::to_string(3 * ppis) +
                    " bytes";
            return false;
        }
        recording_.notifications.push_back(std::move(notification));
        return true;
    }

    Recording &recording_;
    bool countGiven_ = false;
    std::map<uint32_t, size_t> subscriptionLines_; // id -> index in recording_.subscriptions
    int64_t lastTime_ = 0;
    size_t lastTimeLine_ = 0;
};

std::string hex(std::span<const uint8_t> bytes) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

std::string number(int64_t value) {
    return std::to_string(value);
}

} // namespace

RecordingResult ParseRecording(std::string_view text, std::string_view fileName) {
    RecordingResult result;
    RecordingReader reader(result.recording);
    size_t number = 0;
    std::string error;
    const auto failed = [&] {
        result.recording = {};
        result.error = std::string(fileName) + ":" + std::to_string(number) + ": " + error;
        return result;
    };
    if (text.empty()) {
        number = 1;
        error = "the file is empty, not a recording";
        return failed();
    }
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            error = "the last line has no line end: the recording is cut short";
            return failed();
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);

        std::vector<Field> parsed;
        ObjectReader objectReader(line);
        if (!objectReader.read(parsed)) {
            error = objectReader.error();
            return failed();
        }
        Fields fields;
        if (!fields.take(std::move(parsed), error) || !reader.readLine(number, fields, error))
            return failed();
    }
    if (!reader.finish(error))
        return failed();
    return result;
}

std::string HeaderLine() {
    return "{\"format\":\"" + std::string(kFormatName) +
           "\",\"version\":" + number(kFormatVersion) + "}\n";
}

std::string CardsLine(int32_t count) {
    return "{\"type\":\"cards\",\"count\":" + number(count) + "}\n";
}

std::string CardLine(int32_t index, const CardRecord &card) {
    std::string line =
        "{\"type\":\"card\",\"index\":" + number(index) + ",\"result\":" + number(card.result);
    if (card.result == 0) {
        line += ",\"lastError\":" + number(card.lastError);
    } else {
        const auto *name = reinterpret_cast<const uint8_t *>(card.name.data());
        line += ",\"deviceId\":" + number(card.deviceId) +
                ",\"nameSize\":" + number(card.nameSize) + ",\"name\":\"" +
                hex({name, card.name.size()}) + "\"";
    }
    return line + "}\n";
}

std::string SubscriptionLine(const SubscriptionRecord &subscription) {
    return "{\"type\":\"subscription\",\"id\":" + number(subscription.id) +
           ",\"card\":" + number(subscription.card) + ",\"ppis\":" + number(subscription.ppis) +
           ",\"context\":" + number(subscription.context) + ",\"us\":" + number(subscription.us) +
           "}\n";
}

std::string NotificationLine(int64_t us, uint32_t subscriptionId, std::span<const uint8_t> bytes) {
    return "{\"type\":\"notification\",\"us\":" + number(us) +
           ",\"subscription\":" + number(subscriptionId) + ",\"bytes\":\"" + hex(bytes) + "\"}\n";
}

std::string NotificationLine(const NotificationRecord &notification) {
    return NotificationLine(notification.us, notification.subscription, notification.bytes);
}

std::string WriteRecording(const Recording &recording) {
    std::string text = HeaderLine() + CardsLine(recording.cardCount);
    for (size_t index = 0; index < recording.cards.size(); ++index)
        text += CardLine(static_cast<int32_t>(index), recording.cards[index]);
    // Subscriptions and notifications in the order of their times; a subscription goes first
    // when a notification has the same time.
    size_t next = 0;
    for (const auto &notification : recording.notifications) {
        while (next < recording.subscriptions.size() &&
               recording.subscriptions[next].us <= notification.us)
            text += SubscriptionLine(recording.subscriptions[next++]);
        text += NotificationLine(notification);
    }
    while (next < recording.subscriptions.size())
        text += SubscriptionLine(recording.subscriptions[next++]);
    return text;
}

} // namespace quorvel::recording
