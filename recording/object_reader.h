#pragma once

// One line of a recording as a flat JSON object: strings, integers and booleans as values.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::recording::detail {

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

inline bool isBlank(char c) {
    // A line feed never reaches here; a carriage return is what a mail may add.
    return c == ' ' || c == '\t' || c == '\r';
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
    bool fail(const std::string &message, size_t at);
    bool failLocated(simdjson::error_code code);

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

} // namespace quorvel::recording::detail
