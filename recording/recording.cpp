#include "recording.h"

#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

namespace quorvel::recording {

namespace {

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

std::string quotedKey(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// ---- One line as a flat JSON object: strings, integers and booleans as values.

// Keys and strings point into the parser's document, valid until the next line is parsed, or,
// for a line read as 8-bit characters, into the field's own copy.
struct Value {
    enum class Kind { String, Integer, Boolean };
    Kind kind = Kind::String;
    std::string_view text;
    int64_t integer = 0;
    bool boolean = false;
};

struct Field {
    std::string_view key;
    Value value;
    std::string ownKey, ownText;
};

bool isBlank(char c) {
    // A line feed never reaches here; a carriage return is what a mail may add.
    return c == ' ' || c == '\t' || c == '\r';
}

// Where an integer token of a line ends, and what is wrong with it, if anything: JSON's integers
// and no other number, within 64 bits.
struct IntegerToken {
    size_t end = 0;
    std::optional<std::pair<std::string, size_t>> fault; // message and offset
};

IntegerToken readIntegerToken(std::string_view line, size_t start, int64_t *value) {
    const auto digitAt = [&](size_t index) {
        return index < line.size() && line[index] >= '0' && line[index] <= '9';
    };
    size_t i = start + (line[start] == '-' ? 1 : 0);
    const auto faultAt = [&](const char *message, size_t at) {
        return IntegerToken{i, std::pair{std::string(message), at}};
    };
    if (!digitAt(i))
        return faultAt("not JSON: a digit is expected", i);
    if (line[i] == '0') {
        ++i;
    } else {
        while (digitAt(i))
            ++i;
    }
    if (i < line.size() && (line[i] == '.' || line[i] == 'e' || line[i] == 'E'))
        return faultAt("numbers in a recording are integers", i);
    if (digitAt(i))
        return faultAt("not JSON: a number does not start with 0", i);
    int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(line.data() + start, line.data() + i, parsed);
    if (ec != std::errc{} || end != line.data() + i)
        return faultAt("the number is too large", start);
    if (value)
        *value = parsed;
    return {i, std::nullopt};
}

// Finds the first fault of a line that simdjson refused, or whose object holds a value this
// format does not take, for a message that says where it is. Only the faults the parser cannot
// place are looked for; any other gets the parser's own message.
std::optional<std::pair<std::string, size_t>> locateFault(std::string_view line) {
    int depth = 0;
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\')
                    ++i;
            }
            if (i >= line.size())
                return std::pair{"not JSON: the string has no closing quote", line.size()};
            ++i;
        } else if (c == '{' || c == '[') {
            if (depth > 0)
                return std::pair{"a value here is a string, an integer, true or false", i};
            ++depth;
            ++i;
        } else if (c == '}' && depth == 1) {
            for (++i; i < line.size() && isBlank(line[i]);)
                ++i;
            if (i < line.size())
                return std::pair{"not JSON: nothing may follow the object on its line", i};
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const IntegerToken token = readIntegerToken(line, i, nullptr);
            if (token.fault)
                return token.fault;
            i = token.end;
        } else if (line.substr(i, 4) == "null") {
            return std::pair{"a value here is a string, an integer, true or false", i};
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

// Reads one line's object with simdjson (its DOM parser, which picks the machine's fastest
// instructions at run time). The fields are kept between lines, so that a stream of lines
// reuses their memory. JSON's grammar is simdjson's; what a recording adds (values of three
// kinds, integers within 64 bits) and the messages with their columns are this reader's.
class ObjectReader {
public:
    // False with error() set when the line is not one JSON object of the kind this format uses.
    bool read(std::string_view line) {
        line_ = line;
        size_t first = 0;
        while (first < line.size() && isBlank(line[first]))
            ++first;
        if (first == line.size() || line[first] != '{')
            return fail("not JSON: a line holds one object, starting with {", first);
        bool latin1 = false;
        copyPadded(line, latin1);
        simdjson::dom::element root;
        auto status = parser_.parse(padded_.data(), used_, false).get(root);
        if (status == simdjson::UTF8_ERROR) {
            // The format's own text is ASCII; other bytes are read as 8-bit characters, so that a
            // message can show them as they are.
            latin1 = true;
            copyPadded(line, latin1);
            status = parser_.parse(padded_.data(), used_, false).get(root);
        }
        if (status == simdjson::MEMALLOC || status == simdjson::CAPACITY)
            throw std::bad_alloc();
        if (status != simdjson::SUCCESS || !take(root, latin1))
            return failLocated(status);
        return true;
    }

    // Takes the fields of a line's document that another parser read; false when it is not an
    // object of strings, integers and booleans.
    bool take(simdjson::dom::element root, bool latin1 = false) {
        count_ = 0;
        simdjson::dom::object object;
        if (root.get_object().get(object) != simdjson::SUCCESS)
            return false;
        for (const auto member : object) {
            Field &out = nextField();
            out.key = text(member.key, out.ownKey, latin1);
            const simdjson::dom::element value = member.value;
            switch (value.type()) {
            case simdjson::dom::element_type::STRING:
                out.value.kind = Value::Kind::String;
                out.value.text = text(value.get_string().value_unsafe(), out.ownText, latin1);
                break;
            case simdjson::dom::element_type::INT64:
                out.value.kind = Value::Kind::Integer;
                out.value.integer = value.get_int64().value_unsafe();
                break;
            case simdjson::dom::element_type::BOOL:
                out.value.kind = Value::Kind::Boolean;
                out.value.boolean = value.get_bool().value_unsafe();
                break;
            default: // a fraction, a number past 64 bits, null, an array or an object
                return false;
            }
        }
        if (latin1) {
            // Pointed at the fields' own copies only now: a field that moved when the list grew
            // took its copies with it.
            for (Field &field : fields()) {
                field.key = field.ownKey;
                if (field.value.kind == Value::Kind::String)
                    field.value.text = field.ownText;
            }
        }
        return true;
    }

    std::span<Field> fields() { return {fields_.data(), count_}; }
    const std::string &error() const { return error_; }

private:
    bool fail(const std::string &message, size_t at) {
        error_ = message + " (column " + std::to_string(at + 1) + ")";
        return false;
    }
    bool failLocated(simdjson::error_code code) {
        if (const auto fault = locateFault(line_))
            return fail(fault->first, fault->second);
        error_ = std::string("not JSON: ") + simdjson::error_message(code);
        return false;
    }

    // The line, with the padding simdjson reads past its end; as 8-bit characters when latin1.
    void copyPadded(std::string_view line, bool latin1) {
        size_t size = line.size();
        if (latin1) {
            for (const char c : line)
                size += static_cast<unsigned char>(c) >= 0x80 ? 1 : 0;
        }
        if (padded_.size() < size + simdjson::SIMDJSON_PADDING)
            padded_.resize(size + simdjson::SIMDJSON_PADDING);
        if (!latin1) {
            std::memcpy(padded_.data(), line.data(), line.size());
        } else {
            char *out = padded_.data();
            for (const char c : line) {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x80) {
                    *out++ = c;
                } else {
                    *out++ = static_cast<char>(0xC0 | (byte >> 6));
                    *out++ = static_cast<char>(0x80 | (byte & 0x3F));
                }
            }
        }
        used_ = size;
    }

    // A string as the line holds it; read as 8-bit characters, back to its bytes in `own`.
    static std::string_view text(std::string_view parsed, std::string &own, bool latin1) {
        if (!latin1)
            return parsed;
        own.clear();
        for (size_t i = 0; i < parsed.size(); ++i) {
            const auto byte = static_cast<unsigned char>(parsed[i]);
            if ((byte == 0xC2 || byte == 0xC3) && i + 1 < parsed.size()) {
                const auto next = static_cast<unsigned char>(parsed[++i]);
                own += static_cast<char>(((byte & 0x03u) << 6) | (next & 0x3Fu));
            } else {
                own += parsed[i];
            }
        }
        return own;
    }

    Field &nextField() {
        if (count_ == fields_.size())
            fields_.emplace_back();
        return fields_[count_++];
    }

    simdjson::dom::parser parser_;
    std::vector<char> padded_;
    size_t used_ = 0;
    std::string_view line_;
    std::vector<Field> fields_;
    size_t count_ = 0;
    std::string error_;
};

// ---- The fields of one line as this format reads them: each key once, each of its kind.

// Every key of the format; a key's place here is its number.
constexpr std::array kEveryKey{
    key::kFormat,   key::kVersion,  key::kType, key::kCount,        key::kIndex, key::kResult,
    key::kDeviceId, key::kNameSize, key::kName, key::kLastError,    key::kId,    key::kCard,
    key::kPpis,     key::kContext,  key::kUs,   key::kSubscription, key::kBytes};
constexpr int kNoKey = -1;

// A key's number from its length and its first and last letters, which tell the format's keys
// apart; one comparison then says whether it is that key.
constexpr size_t kKeySlots = 30;
constexpr size_t keySlot(std::string_view key) {
    return (key.size() * 6 + static_cast<unsigned char>(key.front()) +
            static_cast<unsigned char>(key.back())) %
           kKeySlots;
}
constexpr std::array<int, kKeySlots> kKeyOfSlot = [] {
    std::array<int, kKeySlots> numbers{};
    numbers.fill(kNoKey);
    for (size_t i = 0; i < kEveryKey.size(); ++i)
        numbers[keySlot(kEveryKey[i])] = static_cast<int>(i);
    return numbers;
}();

constexpr int keyNumber(std::string_view key) {
    if (key.empty())
        return kNoKey;
    const int number = kKeyOfSlot[keySlot(key)];
    if (number == kNoKey || kEveryKey[static_cast<size_t>(number)].size() != key.size())
        return kNoKey;
    // By hand: the keys are short, and a call of memcmp costs more than comparing them.
    const std::string_view known = kEveryKey[static_cast<size_t>(number)];
    for (size_t i = 0; i < key.size(); ++i) {
        if (known[i] != key[i])
            return kNoKey;
    }
    return number;
}
static_assert([] {
    for (size_t i = 0; i < kEveryKey.size(); ++i) {
        if (keyNumber(kEveryKey[i]) != static_cast<int>(i))
            return false;
    }
    return true;
}());

template <size_t N> constexpr uint32_t keyMask(const std::array<std::string_view, N> &keys) {
    uint32_t mask = 0;
    for (const std::string_view key : keys)
        mask |= 1u << keyNumber(key);
    return mask;
}

class Fields {
public:
    // False with the error set when a key is given twice.
    bool take(std::span<Field> fields, std::string &error) {
        fields_ = fields;
        for (size_t i = 0; i < fields.size(); ++i) {
            const int number = keyNumber(fields[i].key);
            bool twice = false;
            if (number == kNoKey) {
                unknown_ = true;
                for (size_t j = 0; j < i; ++j)
                    twice = twice || fields[i].key == fields[j].key;
            } else {
                twice = (present_ >> number) & 1u;
                present_ |= 1u << number;
                byKey_[static_cast<size_t>(number)] = &fields[i].value;
            }
            if (twice) {
                error = "the key " + shown(fields[i].key) + " is given twice";
                return false;
            }
        }
        return true;
    }

    // The accessors take their key as a template argument, so that its number is known when
    // the code is compiled.
    template <const std::string_view &Key> bool has() const { return at<Key>() != nullptr; }

    template <const std::string_view &Key>
    bool string(std::string_view &out, std::string &error) const {
        const Value *value = find<Key>(Value::Kind::String, "a string", error);
        if (value)
            out = value->text;
        return value != nullptr;
    }

    template <const std::string_view &Key, typename Integer>
    bool integer(Integer &out, std::string &error,
                 int64_t min = std::numeric_limits<Integer>::min(),
                 int64_t max = std::numeric_limits<Integer>::max()) const {
        const Value *value = find<Key>(Value::Kind::Integer, "an integer", error);
        if (!value)
            return false;
        if (value->integer < min || value->integer > max) {
            error = quotedKey(Key) + " is " + std::to_string(value->integer) + ", not from " +
                    std::to_string(min) + " to " + std::to_string(max);
            return false;
        }
        out = static_cast<Integer>(value->integer);
        return true;
    }

    // Bytes as upper-case hexadecimal, two digits a byte, no blanks.
    template <const std::string_view &Key>
    bool bytes(std::vector<uint8_t> &out, std::string &error) const {
        const Value *value = find<Key>(Value::Kind::String, "a string", error);
        if (!value)
            return false;
        const std::string_view text = value->text;
        if (text.size() % 2 != 0) {
            error = quotedKey(Key) + " has an odd number of hex digits (" +
                    std::to_string(text.size()) + "): two make a byte";
            return false;
        }
        out.resize(text.size() / 2);
        for (size_t i = 0; i < text.size(); i += 2) {
            const int high = kDigits[static_cast<unsigned char>(text[i])];
            const int low = kDigits[static_cast<unsigned char>(text[i + 1])];
            if (high < 0 || low < 0) {
                error = quotedKey(Key) + " holds " + shown(text.substr(i, 2)) + " at digit " +
                        std::to_string(i + (high < 0 ? 1 : 2)) +
                        ": bytes are upper-case hex digits 0-9 and A-F";
                return false;
            }
            out[i / 2] = static_cast<uint8_t>(high * 16 + low);
        }
        return true;
    }

    // False with the error naming the first key that the line's kind does not use.
    template <const auto &Known> bool noneBut(std::string &error) const {
        constexpr uint32_t kKnown = keyMask(Known);
        if (!unknown_ && (present_ & ~kKnown) == 0)
            return true;
        for (const Field &field : fields_) {
            if (std::find(Known.begin(), Known.end(), field.key) == Known.end()) {
                error = "unknown key " + shown(field.key);
                return false;
            }
        }
        return true;
    }

private:
    // The value of each upper-case hex digit, -1 for any other byte.
    static constexpr std::array<int8_t, 256> kDigits = [] {
        std::array<int8_t, 256> digits{};
        digits.fill(-1);
        for (int c = '0'; c <= '9'; ++c)
            digits[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
        for (int c = 'A'; c <= 'F'; ++c)
            digits[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'A' + 10);
        return digits;
    }();

    template <const std::string_view &Key> const Value *at() const {
        constexpr int kNumber = keyNumber(Key);
        static_assert(kNumber != kNoKey);
        return ((present_ >> kNumber) & 1u) ? byKey_[kNumber] : nullptr;
    }

    template <const std::string_view &Key>
    const Value *find(Value::Kind kind, const char *kindName, std::string &error) const {
        const Value *value = at<Key>();
        if (!value) {
            error = "the key " + quotedKey(Key) + " is missing";
            return nullptr;
        }
        if (value->kind != kind) {
            error = quotedKey(Key) + " must be " + kindName;
            return nullptr;
        }
        return value;
    }

    std::span<Field> fields_;
    uint32_t present_ = 0; // a bit per key number
    bool unknown_ = false; // a key that the format does not have
    std::array<const Value *, kEveryKey.size()> byKey_{};
};

// ---- The recording's lines in their order.

enum class LineKind { Header, Cards, Card, Subscription, Notification };

// Reads the lines one after the other and keeps what the rules between lines need: the cards
// counted, and the PPIs of each subscription. The line just read is left in card(),
// subscription() or notification().
class LineRules {
public:
    bool readLine(size_t number, const Fields &fields, std::string &error) {
        if (number == 1) {
            kind_ = LineKind::Header;
            return readHeader(fields, error);
        }
        std::string_view type;
        if (!fields.string<key::kType>(type, error))
            return false;
        // The most frequent first.
        const bool notification = type == type::kNotification;
        if (notification || type == type::kSubscription) {
            if (!cardsComplete("before this line", error))
                return false;
            return notification ? readNotification(number, fields, error)
                                : readSubscription(number, fields, error);
        }
        if (type == type::kCards)
            return readCards(fields, error);
        if (type == type::kCard)
            return readCard(fields, error);
        error = "unknown type " + shown(type);
        return false;
    }

    // At the end of the text: the recording holds what its first lines promised.
    bool finish(std::string &error) const {
        return cardsComplete("when the recording ends", error);
    }

    LineKind kind() const { return kind_; }
    int32_t cardCount() const { return cardCount_; }
    CardRecord &card() { return card_; }
    const SubscriptionRecord &subscription() const { return subscription_; }
    NotificationRecord &notification() { return notification_; }

private:
    bool readHeader(const Fields &fields, std::string &error) {
        std::string_view format;
        if (!fields.has<key::kFormat>() || !fields.string<key::kFormat>(format, error) ||
            format != kFormatName) {
            error = "not a recording: the first line is {\"format\":\"" + std::string(kFormatName) +
                    "\",\"version\":" + std::to_string(kFormatVersion) + "}";
            if (!format.empty())
                error += ", not of format " + shown(format);
            return false;
        }
        int64_t version = 0;
        if (!fields.integer<key::kVersion>(version, error) || !fields.noneBut<kHeaderKeys>(error))
            return false;
        if (version != kFormatVersion) {
            error = "version " + std::to_string(version) + " is not known; this reader knows " +
                    "version " + std::to_string(kFormatVersion);
            return false;
        }
        return true;
    }

    bool readCards(const Fields &fields, std::string &error) {
        kind_ = LineKind::Cards;
        if (countGiven_) {
            error = "the card count is given twice";
            return false;
        }
        if (!fields.integer<key::kCount>(cardCount_, error) || !fields.noneBut<kCardsKeys>(error))
            return false;
        countGiven_ = true;
        return true;
    }

    bool readCard(const Fields &fields, std::string &error) {
        kind_ = LineKind::Card;
        if (!countGiven_) {
            error = "a card line comes after the card count ({\"type\":\"cards\",...})";
            return false;
        }
        int32_t index = 0;
        if (!fields.integer<key::kIndex>(index, error))
            return false;
        if (cardsRead_ >= CardLinesOf(cardCount_)) {
            error = "card " + std::to_string(index) + " is one more than the " +
                    std::to_string(cardCount_) + " cards counted";
            return false;
        }
        if (index != cardsRead_) {
            error = "card " + std::to_string(index) + " where card " + std::to_string(cardsRead_) +
                    " is due: cards come once each, in index order";
            return false;
        }
        card_ = {};
        if (!fields.integer<key::kResult>(card_.result, error))
            return false;
        if (card_.result == 0) {
            if (!fields.integer<key::kLastError>(card_.lastError, error) ||
                !fields.noneBut<kFailedCardKeys>(error))
                return false;
        } else {
            if (!fields.integer<key::kDeviceId>(card_.deviceId, error) ||
                !fields.integer<key::kNameSize>(card_.nameSize, error, 0, kMaxNameSize) ||
                !fields.bytes<key::kName>(name_, error) ||
                !fields.noneBut<kDescribedCardKeys>(error))
                return false;
            const size_t expected = card_.nameSize == 0 ? 0 : card_.nameSize - 1;
            if (name_.size() != expected) {
                error = "\"name\" holds " + std::to_string(name_.size()) +
                        " bytes, but a name size of " + std::to_string(card_.nameSize) + " means " +
                        std::to_string(expected) + " (the NUL is not recorded)";
                return false;
            }
            card_.name.assign(name_.begin(), name_.end());
        }
        ++cardsRead_;
        return true;
    }

    // Whether the card count and every card listed have come, `when` saying at which point.
    bool cardsComplete(const char *when, std::string &error) const {
        if (!countGiven_) {
            error = std::string("the card count ({\"type\":\"cards\",...}) is missing ") + when;
            return false;
        }
        if (cardsRead_ < CardLinesOf(cardCount_)) {
            error = "card " + std::to_string(cardsRead_) + " of the " + std::to_string(cardCount_) +
                    " counted is missing " + when;
            return false;
        }
        return true;
    }

    bool readTime(size_t number, const Fields &fields, int64_t &us, std::string &error) {
        if (!fields.integer<key::kUs>(us, error, 0))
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

    // A subscription may be to any card index: the library granted it, whatever it counted.
    bool readSubscription(size_t number, const Fields &fields, std::string &error) {
        kind_ = LineKind::Subscription;
        SubscriptionRecord &subscription = subscription_;
        if (!fields.integer<key::kId>(subscription.id, error) ||
            !fields.integer<key::kCard>(subscription.card, error) ||
            !fields.integer<key::kPpis>(subscription.ppis, error, 0, kMostPpis) ||
            !fields.integer<key::kContext>(subscription.context, error) ||
            !readTime(number, fields, subscription.us, error) ||
            !fields.noneBut<kSubscriptionKeys>(error))
            return false;
        if (!ppis_.emplace(subscription.id, subscription.ppis).second) {
            error = "subscription " + std::to_string(subscription.id) +
                    " is made twice; ids name one subscription each";
            return false;
        }
        return true;
    }

    bool readNotification(size_t number, const Fields &fields, std::string &error) {
        kind_ = LineKind::Notification;
        NotificationRecord &notification = notification_;
        if (!readTime(number, fields, notification.us, error) ||
            !fields.integer<key::kSubscription>(notification.subscription, error) ||
            !fields.bytes<key::kBytes>(notification.bytes, error) ||
            !fields.noneBut<kNotificationKeys>(error))
            return false;
        const auto at = ppis_.find(notification.subscription);
        if (at == ppis_.end()) {
            error = "a notification of subscription " + std::to_string(notification.subscription) +
                    ", which no line before made";
            return false;
        }
        const uint64_t ppis = at->second;
        if (notification.bytes.size() != 3 * ppis) {
            error = "\"bytes\" holds " + std::to_string(notification.bytes.size()) +
                    " bytes, but subscription " + std::to_string(notification.subscription) +
                    " has " + std::to_string(ppis) + " PPIs: " + std::to_string(3 * ppis) +
                    " bytes";
            return false;
        }
        return true;
    }

    LineKind kind_ = LineKind::Header;
    bool countGiven_ = false;
    int32_t cardCount_ = 0;
    int32_t cardsRead_ = 0;
    std::unordered_map<uint32_t, uint32_t> ppis_; // of each subscription, by id
    int64_t lastTime_ = 0;
    size_t lastTimeLine_ = 0;
    CardRecord card_;
    SubscriptionRecord subscription_;
    NotificationRecord notification_;
    std::vector<uint8_t> name_;
};

// ---- Lines out of a file or a text, never more than the longest line held at once.

class LineSplitter {
public:
    enum class Got { Line, End, CutShort, TooLong, Failed };

    // The lines of a text held in memory.
    explicit LineSplitter(std::string_view text) : text_(text), end_(text.size()) {}
    // The lines of a file from `offset` on. The buffer holds simdjson's padding after what it
    // reads, so that lines in it are parsed where they are.
    LineSplitter(int fd, uint64_t offset, size_t chunk)
        : fd_(fd), base_(offset), buffer_(chunk + simdjson::SIMDJSON_PADDING) {}

    // Whether simdjson may read its padding past the end of the lines handed out.
    bool padded() const { return fd_ >= 0; }

    // All the complete lines read in so far, at least one, their line feeds included; or what
    // next() says when there is no complete line.
    Got nextLines(std::string_view &lines) {
        while (true) {
            const char *data = this->data();
            const void *found = memrchr(data + scanned_, '\n', end_ - scanned_);
            if (found) {
                const size_t at = static_cast<size_t>(static_cast<const char *>(found) - data);
                lines = {data + begin_, at + 1 - begin_};
                begin_ = scanned_ = at + 1;
                return Got::Line;
            }
            const Got got = nextPart(lines);
            if (got != Got::Line)
                return got;
        }
    }

    // The next line, without its line feed; a cut-short last line is handed out too.
    Got next(std::string_view &line) {
        while (true) {
            const char *data = this->data();
            const void *found = std::memchr(data + scanned_, '\n', end_ - scanned_);
            if (found) {
                const size_t at = static_cast<size_t>(static_cast<const char *>(found) - data);
                if (at + 1 - begin_ > kLongestLine)
                    return Got::TooLong;
                line = {data + begin_, at - begin_};
                begin_ = scanned_ = at + 1;
                return Got::Line;
            }
            const Got got = nextPart(line);
            if (got != Got::Line)
                return got;
        }
    }

    // Where the next line starts, counted from the start of the file or text.
    uint64_t offset() const { return base_ + begin_; }
    int error() const { return error_; }

private:
    // When no line feed is left in what was read: reads more (Line: look again), or tells why
    // there is no complete line.
    const char *data() const { return fd_ < 0 ? text_.data() : buffer_.data(); }

    Got nextPart(std::string_view &rest) {
        scanned_ = end_;
        if (end_ - begin_ >= kLongestLine)
            return Got::TooLong;
        const Got more = readMore();
        if (more != Got::End)
            return more;
        if (begin_ == end_)
            return Got::End;
        rest = {data() + begin_, end_ - begin_};
        begin_ = scanned_ = end_;
        return Got::CutShort;
    }

    Got readMore() {
        if (fd_ < 0)
            return Got::End;
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            base_ += begin_;
            end_ -= begin_;
            scanned_ -= begin_;
            begin_ = 0;
        }
        const size_t capacity = buffer_.size() - simdjson::SIMDJSON_PADDING;
        if (end_ == capacity)
            buffer_.resize(std::min(2 * capacity, kLongestLine) + simdjson::SIMDJSON_PADDING);
        while (true) {
            const ssize_t got = pread(fd_, buffer_.data() + end_,
                                      buffer_.size() - simdjson::SIMDJSON_PADDING - end_,
                                      static_cast<off_t>(base_ + end_));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                error_ = errno;
                return Got::Failed;
            }
            end_ += static_cast<size_t>(got);
            return got == 0 ? Got::End : Got::Line;
        }
    }

    int fd_ = -1;
    std::string_view text_;
    uint64_t base_ = 0; // the offset of buffer_[0] in the file
    std::vector<char> buffer_;
    size_t begin_ = 0;   // of the next line
    size_t scanned_ = 0; // no line feed before this
    size_t end_ = 0;     // of what has been read
    int error_ = 0;
};

constexpr size_t kScanChunk = size_t{1} << 20;
constexpr size_t kCursorChunk = size_t{64} << 10;

std::string at(std::string_view fileName, size_t line, const std::string &message) {
    return std::string(fileName) + ":" + std::to_string(line) + ": " + message;
}

std::string cannotRead(std::string_view fileName, int error) {
    return "\"" + std::string(fileName) + "\" cannot be read: " + std::strerror(error);
}

bool blanksOnly(const char *data, size_t from, size_t to) {
    return std::all_of(data + from, data + to, isBlank);
}

// Reads every line of a recording in order, handing each one that LineRules took to `onLine`
// with the offset of the line after it. Stops at the first fault, with `error` set; a last line
// without a line end is left out with `warning` set, unless the lines before it are no recording
// on their own.
//
// The lines read in are handed to simdjson's document stream all at once, and each document is
// checked to be the one object of its line; the first line where that is not so, and the rest,
// are read one at a time, for the message that says what is wrong and where.
template <typename OnLine>
void readRecording(LineSplitter &lines, std::string_view fileName, std::string &error,
                   std::string &warning, OnLine onLine) {
    ObjectReader reader;
    simdjson::dom::parser streamParser;
    std::vector<char> padded; // the lines of a text in memory, with simdjson's padding
    LineRules rules;
    size_t number = 0;
    const auto takeLine = [&](uint64_t nextOffset) {
        Fields fields;
        std::string message;
        if (!fields.take(reader.fields(), message) || !rules.readLine(number, fields, message)) {
            error = at(fileName, number, message);
            return false;
        }
        onLine(rules, nextOffset);
        return true;
    };
    const std::string tooLong = "the line is longer than " + std::to_string(kLongestLine) +
                                " bytes, the longest a recording holds";
    bool cutShort = false;
    while (!cutShort) {
        std::string_view chunk;
        const LineSplitter::Got got = lines.nextLines(chunk);
        if (got == LineSplitter::Got::End)
            break;
        if (got == LineSplitter::Got::Failed) {
            error = cannotRead(fileName, lines.error());
            return;
        }
        if (got == LineSplitter::Got::TooLong) {
            error = at(fileName, number + 1, tooLong);
            return;
        }
        if (got == LineSplitter::Got::CutShort) {
            ++number;
            cutShort = true;
            break;
        }
        const uint64_t chunkOffset = lines.offset() - chunk.size();
        const char *data = chunk.data();
        if (!lines.padded()) {
            padded.resize(chunk.size() + simdjson::SIMDJSON_PADDING);
            std::memcpy(padded.data(), chunk.data(), chunk.size());
            data = padded.data();
        }
        size_t next = 0; // where the next line to read starts in the chunk
        simdjson::dom::document_stream stream;
        if (streamParser.parse_many(data, chunk.size(), std::max<size_t>(chunk.size(), 1024))
                .get(stream) == simdjson::SUCCESS) {
            for (auto document = stream.begin(); document != stream.end(); ++document) {
                simdjson::dom::element root;
                if ((*document).get(root) != simdjson::SUCCESS)
                    break;
                const size_t lineEnd = chunk.find('\n', next);
                const size_t start = document.current_index();
                const size_t end = start + document.source().size();
                if (lineEnd + 1 - next > kLongestLine || start < next || end > lineEnd ||
                    !blanksOnly(data, next, start) || !blanksOnly(data, end, lineEnd) ||
                    !reader.take(root))
                    break;
                ++number;
                if (!takeLine(chunkOffset + lineEnd + 1))
                    return;
                next = lineEnd + 1;
            }
        }
        while (next < chunk.size()) {
            const size_t lineEnd = chunk.find('\n', next);
            ++number;
            if (lineEnd + 1 - next > kLongestLine) {
                error = at(fileName, number, tooLong);
                return;
            }
            if (!reader.read(chunk.substr(next, lineEnd - next))) {
                error = at(fileName, number, reader.error());
                return;
            }
            if (!takeLine(chunkOffset + lineEnd + 1))
                return;
            next = lineEnd + 1;
        }
    }
    if (number == 0) {
        error = at(fileName, 1, "the file is empty, not a recording");
        return;
    }
    const std::string cutShortMessage = "the last line has no line end: the recording is cut short";
    std::string message;
    if (cutShort && !rules.finish(message)) {
        error = at(fileName, number, cutShortMessage);
        return;
    }
    if (!rules.finish(message)) {
        error = at(fileName, number, message);
        return;
    }
    if (cutShort) {
        warning = at(fileName, number,
                     cutShortMessage + "; it is read up to line " + std::to_string(number - 1));
    }
}

std::string hex(std::span<const uint8_t> bytes) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(2 * bytes.size(), '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return text;
}

std::string number(int64_t value) {
    return std::to_string(value);
}

std::string jsonString(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// One line: each key of its kind with its value, already written as JSON, in the keys' order.
template <size_t N>
std::string objectLine(const std::array<std::string_view, N> &keys,
                       const std::array<std::string, N> &values) {
    std::string line = "{";
    for (size_t i = 0; i < N; ++i) {
        if (i > 0)
            line += ',';
        line += jsonString(keys[i]);
        line += ':';
        line += values[i];
    }
    return line + "}\n";
}

} // namespace

int32_t CardLinesOf(int32_t cardCount) {
    return std::clamp(cardCount, 0, kMostCardLines);
}

RecordingResult ParseRecording(std::string_view text, std::string_view fileName) {
    RecordingResult result;
    LineSplitter lines(text);
    Recording &recording = result.recording;
    readRecording(lines, fileName, result.error, result.warning, [&](LineRules &rules, uint64_t) {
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
        error = cannotRead(path, errno);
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

RecordingScan RecordingFile::Scan(std::string_view fileName) const {
    RecordingScan scan;
    LineSplitter lines(fd_, 0, kScanChunk);
    std::unordered_map<uint32_t, size_t> places; // index in scan.subscriptions, by id
    readRecording(lines, fileName, scan.error, scan.warning,
                  [&](LineRules &rules, uint64_t nextOffset) {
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

std::string HeaderLine() {
    return objectLine<2>(kHeaderKeys, {jsonString(kFormatName), number(kFormatVersion)});
}

std::string CardsLine(int32_t count) {
    return objectLine<2>(kCardsKeys, {jsonString(type::kCards), number(count)});
}

std::string CardLine(int32_t index, const CardRecord &card) {
    if (card.result == 0) {
        return objectLine<4>(kFailedCardKeys, {jsonString(type::kCard), number(index),
                                               number(card.result), number(card.lastError)});
    }
    const auto *name = reinterpret_cast<const uint8_t *>(card.name.data());
    return objectLine<6>(kDescribedCardKeys,
                         {jsonString(type::kCard), number(index), number(card.result),
                          number(card.deviceId), number(card.nameSize),
                          jsonString(hex({name, card.name.size()}))});
}

std::string SubscriptionLine(const SubscriptionRecord &subscription) {
    return objectLine<6>(kSubscriptionKeys,
                         {jsonString(type::kSubscription), number(subscription.id),
                          number(subscription.card), number(subscription.ppis),
                          number(subscription.context), number(subscription.us)});
}

std::string NotificationLine(int64_t us, uint32_t subscriptionId, std::span<const uint8_t> bytes) {
    return objectLine<4>(kNotificationKeys, {jsonString(type::kNotification), number(us),
                                             number(subscriptionId), jsonString(hex(bytes))});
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
