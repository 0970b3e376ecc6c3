/*
 * Parses the simulator's configuration text into either a list of card settings or a single replay
 * setting. ParseConfig cuts the text at newlines and hands each line to parseLine. parseLine
 * splits the line into words with splitLine and checks their key=value shape and duplicates with
 * keyValues. It then fills a CardConfig through parseCard and applyWord, or a ReplaySettings
 * through parseReplay and ApplyReplaySetting. The first error stops the parse, clears whatever was
 * gathered and is reported with its line number; ApplyReplaySetting is also called with values
 * from the environment, so both sources follow the same rules.
 */
#include "card_config.h"

#include "quorvel_limits.h"

#include <charconv>
#include <limits>
#include <set>

namespace quorvel::sim {

namespace {

// A newline is not blank here because ParseConfig has already cut the text at newlines; a carriage
// return is, so a line ending in CRLF parses like one ending in LF.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A word of a line: a bare word, or key=value with the value unquoted and unescaped.
struct Word {
    std::string key;
    std::string value;
    bool hasValue = false;
    bool quoted = false;
};

// Splits one line into words. A word that starts with `#` starts a comment; a value in double
// quotes may hold blanks and `#`, and \" and \\ inside it stand for " and \.
Result<> splitLine(std::string_view line, std::vector<Word> &words) {
    // Each turn of the loop takes one word. For example, card name="A #1" id=2 # x yields card,
    // then name with the quoted value A #1, then id with value 2, and stops at the comment.
    size_t at = 0;
    while (true) {
        while (at < line.size() && isBlank(line[at]))
            ++at;
        if (at == line.size() || line[at] == '#')
            return {};
        Word word;
        // The key runs to the first blank or `=`, so a word starting with `=` gets an empty key,
        // which is later refused as an unknown key.
        while (at < line.size() && !isBlank(line[at]) && line[at] != '=')
            word.key += line[at++];
        if (at < line.size() && line[at] == '=') {
            ++at;
            word.hasValue = true;
            if (at < line.size() && line[at] == '"') {
                word.quoted = true;
                ++at;
                bool closed = false;
                while (at < line.size()) {
                    const char c = line[at++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c == '\\') {
                        if (at == line.size() || (line[at] != '"' && line[at] != '\\')) {
                            return {.error = "in the value of \"" + word.key +
                                             "\", a backslash must be followed by \" or \\"};
                        }
                        word.value += line[at++];
                    } else {
                        word.value += c;
                    }
                }
                if (!closed) {
                    return {.error = "the value of \"" + word.key + "\" has no closing quote"};
                }
                // Text glued to the closing quote, as in name="a"b, is refused instead of being
                // read as the start of the next word.
                if (at < line.size() && !isBlank(line[at])) {
                    return {.error =
                                "a blank must follow the closing quote of \"" + word.key + "\""};
                }
            } else {
                // An unquoted value runs to the next blank, so it may itself hold `=` or `#`; only
                // a `#` that starts a word begins a comment.
                while (at < line.size() && !isBlank(line[at]))
                    word.value += line[at++];
            }
        }
        words.push_back(std::move(word));
    }
}

// from_chars must use up the whole text: a value such as 12ab, or one too large for Number, fails.
template <typename Number> bool parseNumber(std::string_view text, int base, Number &out) {
    if (text.empty())
        return false;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    return ec == std::errc{} && ptr == end;
}

// The 0x prefix is stripped only when digits follow it, so "0x" alone reads 0 and then stops at x,
// which fails. 1A2B gives 0x1A2B, while nine digits overflow uint32_t and fail.
bool parseHex(std::string_view text, uint32_t &out) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // from_chars would take a sign; an ID has none.
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        return false;
    return parseNumber(text, 16, out);
}

// The maximum is checked after parsing into 64 bits. With max 3600000, the text 3600001 fails at
// the comparison, while a number beyond 2^64-1 already fails inside from_chars.
bool parseDecimal(std::string_view text, uint64_t max, uint64_t &out) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        return false;
    return parseNumber(text, 10, out) && out <= max;
}

// Applies one key=value to the card; on failure says what is wrong with it.
Result<> applyWord(const Word &word, CardConfig &card) {
    // The value is quoted in the messages so that an empty value still shows, as "".
    const std::string quotedValue = "\"" + word.value + "\"";
    uint64_t number = 0;
    if (word.key == "name") {
        if (word.value.find('\0') != std::string::npos) {
            return {.error = "name: a name cannot hold a NUL character"};
        }
        card.name = word.value;
    } else if (word.key == "id") {
        // parseHex writes straight into card.deviceId; on failure the card is a local that
        // parseLine never stores, so a half-set ID goes nowhere.
        if (!parseHex(word.value, card.deviceId)) {
            return {.error =
                        "id: " + quotedValue + " is not a hexadecimal number of at most 8 digits"};
        }
    } else if (word.key == "ppis") {
        if (!parseDecimal(word.value, kMostPpis, number)) {
            return {.error = "ppis: " + quotedValue + " is not a number from 0 to " +
                             std::to_string(kMostPpis)};
        }
        card.ppis = static_cast<uint32_t>(number);
    } else if (word.key == "period_ms") {
        if (!parseDecimal(word.value, kMaxPeriodMs, number)) {
            return {.error = "period_ms: " + quotedValue + " is not a number from 0 to " +
                             std::to_string(kMaxPeriodMs)};
        }
        // period_ms accepts 0, while stall_ms below does not.
        card.period = std::chrono::milliseconds(number);
    } else if (word.key == "query") {
        if (word.value != "fail") {
            return {.error = "query: the only value is \"fail\", not " + quotedValue};
        }
        card.queryFails = true;
    } else if (word.key == "subscribe_error" || word.key == "unsubscribe_error") {
        if (!parseDecimal(word.value, std::numeric_limits<uint32_t>::max(), number)) {
            return {.error =
                        word.key + ": " + quotedValue + " is not a number from 0 to 4294967295"};
        }
        // One branch serves both keys: the reference picks which optional field receives the code,
        // and assigning to it gives that field a value.
        auto &code = word.key == "subscribe_error" ? card.subscribeError : card.unsubscribeError;
        code = static_cast<uint32_t>(number);
    } else if (word.key == "irqs") {
        if (!parseDecimal(word.value, std::numeric_limits<uint64_t>::max(), number)) {
            return {.error = "irqs: " + quotedValue + " is not a number of interrupts"};
        }
        card.irqLimit = number;
    } else if (word.key == "stall_ms") {
        // Zero is refused because parseCard reads a stall length of 0 as no stall having been
        // asked for.
        if (!parseDecimal(word.value, kMaxPeriodMs, number) || number == 0) {
            return {.error = "stall_ms: " + quotedValue + " is not a number from 1 to " +
                             std::to_string(kMaxPeriodMs)};
        }
        card.stall = std::chrono::milliseconds(number);
    } else if (word.key == "stall_after") {
        if (!parseDecimal(word.value, std::numeric_limits<uint64_t>::max(), number)) {
            return {.error = "stall_after: " + quotedValue + " is not a number of interrupts"};
        }
        card.stallAfter = number;
    } else if (word.key == "bytes") {
        if (word.value != "pattern" && word.value != "random") {
            return {.error = "bytes: \"pattern\" or \"random\", not " + quotedValue};
        }
        card.randomBytes = word.value == "random";
    } else if (word.key == "seed") {
        if (!parseDecimal(word.value, std::numeric_limits<uint64_t>::max(), number)) {
            return {.error =
                        "seed: " + quotedValue + " is not a number from 0 to 18446744073709551615"};
        }
        card.seed = number;
    } else {
        return {.error = "unknown key \"" + word.key + "\""};
    }
    return {};
}

// The key=value words of a line after its first word, each key once; on failure says what is
// wrong with the first bad one.
Result<> keyValues(const std::vector<Word> &words) {
    // seen holds the keys met so far on this line. insert gives false in .second on a repeat, so
    // card id=1 id=2 fails at the second id.
    std::set<std::string> seen;
    // Index 0 is the line's leading word, card or replay, which parseLine checks itself, so the
    // scan starts at 1.
    for (size_t i = 1; i < words.size(); ++i) {
        const Word &word = words[i];
        if (!word.hasValue) {
            return {.error = "\"" + word.key + "\" is not of the form key=value"};
        }
        if (!seen.insert(word.key).second) {
            return {.error = "\"" + word.key + "\" is given twice"};
        }
        // `name=` alone is far more likely a slip than a wish for an empty name.
        if (word.value.empty() && !word.quoted) {
            return {.error = word.key + ": the value is missing" +
                             (word.key == "name" ? " (name=\"\" gives an empty name)" : "")};
        }
    }
    return {};
}

Result<> parseCard(const std::vector<Word> &words, CardConfig &card) {
    for (size_t i = 1; i < words.size(); ++i) {
        // Words are applied in line order and the first bad one ends the card. The checks below
        // run only after every word is read, since stall_ms and stall_after may come in either
        // order.
        if (Result<> applied = applyWord(words[i], card); !applied.ok())
            return applied;
    }
    // A stall needs both its length and its moment; either alone is surely a slip.
    if (card.stallAfter.has_value() != (card.stall.count() > 0)) {
        return {.error = "stall_ms and stall_after: a stall needs both"};
    }
    // A seed counts as given only when it differs from the default of 1, so seed=1 with
    // bytes=pattern is accepted because it cannot be told from no seed.
    if (card.seed != CardConfig{}.seed && !card.randomBytes) {
        return {.error = "seed: only with bytes=random"};
    }
    return {};
}

Result<> parseReplay(const std::vector<Word> &words, ReplaySettings &replay) {
    // named records whether a file key appeared; ApplyReplaySetting refuses an empty file value,
    // so when named is set the file is not empty.
    bool named = false;
    for (size_t i = 1; i < words.size(); ++i) {
        if (Result<> applied = ApplyReplaySetting(words[i].key, words[i].value, replay);
            !applied.ok())
            return applied;
        named = named || words[i].key == "file";
    }
    if (!named) {
        return {.error = "replay: file=... names the recording"};
    }
    return {};
}

// Reads one line into the result: a card, the replay, or nothing for a blank or comment line.
Result<> parseLine(std::string_view line, ConfigResult &result) {
    std::vector<Word> words;
    if (Result<> split = splitLine(line, words); !split.ok())
        return split;
    if (words.empty())
        return {};
    const Word &first = words.front();
    // The first word must be the bare word card or replay; card=x is refused because that word has
    // a value.
    if ((first.key != "card" && first.key != "replay") || first.hasValue) {
        return {.error = "a line starts with \"card\" or \"replay\""};
    }
    if (Result<> checked = keyValues(words); !checked.ok())
        return checked;
    // The cards of a replay are those of its recording.
    if (result.replay || (first.key == "replay" && !result.cards.empty())) {
        return {.error = "a replay line stands alone: the recording gives the cards"};
    }
    // emplace creates the settings with their defaults (played once, speed 1) and parseReplay
    // fills them in place; on failure ParseConfig resets them.
    if (first.key == "replay")
        return parseReplay(words, result.replay.emplace());
    CardConfig card;
    if (Result<> parsed = parseCard(words, card); !parsed.ok())
        return parsed;
    result.cards.push_back(std::move(card));
    return {};
}

} // namespace

ConfigResult ParseConfig(std::string_view text) {
    ConfigResult result;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        // When the last line has no newline, find gives npos, so substr takes the rest and
        // remove_prefix empties the text. A final newline also empties it, so no extra empty line
        // is counted.
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (const Result<> parsed = parseLine(line, result); !parsed.ok()) {
            result.cards.clear();
            result.replay.reset();
            result.error = "line " + std::to_string(lineNumber) + ": " + parsed.error;
            return result;
        }
    }
    return result;
}

Result<> ApplyReplaySetting(std::string_view key, std::string_view value, ReplaySettings &replay) {
    const std::string quotedValue = "\"" + std::string(value) + "\"";
    if (key == "file") {
        if (value.empty()) {
            return {.error = "file: the value is missing"};
        }
        replay.file = value;
    } else if (key == "mode") {
        if (value != "once" && value != "loop") {
            return {.error = "mode: \"once\" or \"loop\", not " + quotedValue};
        }
        replay.loop = value == "loop";
    } else if (key == "speed") {
        double speed = 0;
        const char *end = value.data() + value.size();
        // The negated comparisons also refuse NaN, which fails every comparison, and an infinity
        // fails the upper bound; from_chars takes no leading + and needs no locale.
        const auto [ptr, ec] = std::from_chars(value.data(), end, speed);
        if (value.empty() || ec != std::errc{} || ptr != end || !(speed >= kMinReplaySpeed) ||
            !(speed <= kMaxReplaySpeed)) {
            return {.error = "speed: " + quotedValue + " is not a number from 0.001 to 1000"};
        }
        replay.speed = speed;
    } else {
        return {.error = "unknown key \"" + std::string(key) + "\""};
    }
    return {};
}

// Designated initializers leave every other field at its CardConfig default, so these cards have
// no stalls, no random bytes and no refused calls.
std::vector<CardConfig> DefaultCards() {
    using std::chrono::milliseconds;
    // Periods differ per card so that a person watching sees each card keep its own pace.
    return {
        {.name = "Board A", .deviceId = 0x0C52, .ppis = 2, .period = milliseconds(250)},
        {.name = "PPI Card 2", .deviceId = 0x1A2B, .ppis = 4, .period = milliseconds(400)},
        {.name = "Bench Rig", .deviceId = 0xF00D, .ppis = 1, .period = milliseconds(700)},
    };
}

} // namespace quorvel::sim
