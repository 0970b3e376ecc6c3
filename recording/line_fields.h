#pragma once

// The fields of one line as this format reads them: each key once, each of its kind. A key's
// number is worked out when the code is compiled, so that taking a field costs no search.

#include "object_reader.h"
#include "reader_messages.h"
#include "recording.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::recording::detail {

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

} // namespace quorvel::recording::detail
