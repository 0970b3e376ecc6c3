/*
 * Reads the less frequent kinds of line for LineRules: the header, the card count, the cards and
 * the subscriptions. Each reader checks its fields and order, then records what later lines are
 * checked against: the capped number of card lines, how many cards have come, and each
 * subscription's PPIs. The cards and subscription readers set kind_ before any check, so kind()
 * names the line even when reading it fails.
 */
#include "line_rules.h"

#include <algorithm>

namespace quorvel::recording {

int32_t CardLinesOf(int32_t cardCount) {
    // A negative count means no card lines and a large one is capped. For example, -3 gives 0, so
    // the cards are complete as soon as the count line is read.
    return std::clamp(cardCount, 0, kMostCardLines);
}

namespace detail {

bool LineRules::readHeader(const Fields &fields, std::string &error) {
    std::string_view format;
    // has() is checked first, so a missing format gives the "not a recording" message and not the
    // message of a missing key.
    if (!fields.has<key::kFormat>() || !fields.string<key::kFormat>(format, error) ||
        format != kFormatName) {
        error = "not a recording: the first line is {\"format\":\"" + std::string(kFormatName) +
                "\",\"version\":" + std::to_string(kFormatVersion) + "}";
        // A format given as something other than a string leaves format empty, so only the general
        // message is shown.
        if (!format.empty())
            error += ", not of format " + shown(format);
        return false;
    }
    int64_t version = 0;
    // Unknown keys are reported before a version that is not known.
    if (!fields.integer<key::kVersion>(version, error) || !fields.noneBut<kHeaderKeys>(error))
        return false;
    if (version != kFormatVersion) {
        error = "version " + std::to_string(version) + " is not known; this reader knows " +
                "version " + std::to_string(kFormatVersion);
        return false;
    }
    return true;
}

bool LineRules::readCards(const Fields &fields, std::string &error) {
    kind_ = LineKind::Cards;
    if (countGiven_) {
        error = "the card count is given twice";
        return false;
    }
    if (!fields.integer<key::kCount>(cardCount_, error) || !fields.noneBut<kCardsKeys>(error))
        return false;
    cardLines_ = CardLinesOf(cardCount_);
    countGiven_ = true;
    return true;
}

bool LineRules::readCard(const Fields &fields, std::string &error) {
    kind_ = LineKind::Card;
    if (!countGiven_) {
        error = "a card line comes after the card count ({\"type\":\"cards\",...})";
        return false;
    }
    int32_t index = 0;
    // The index is read before the overflow check so that the message can name it.
    if (!fields.integer<key::kIndex>(index, error))
        return false;
    // With a count of 2, a third card line (index 2) is rejected here.
    if (cardsRead_ >= cardLines_) {
        error = "card " + std::to_string(index) + " is one more than the " +
                std::to_string(cardCount_) + " cards counted";
        return false;
    }
    if (index != cardsRead_) {
        error = "card " + std::to_string(index) + " where card " + std::to_string(cardsRead_) +
                " is due: cards come once each, in index order";
        return false;
    }
    // Resetting card_ keeps one card's fields from showing in the next card.
    card_ = {};
    if (!fields.integer<key::kResult>(card_.result, error))
        return false;
    // A result of 0 marks a card that could not be described; only its last error is kept.
    if (card_.result == 0) {
        if (!fields.integer<key::kLastError>(card_.lastError, error) ||
            !fields.noneBut<kFailedCardKeys>(error))
            return false;
    } else {
        if (!fields.integer<key::kDeviceId>(card_.deviceId, error) ||
            !fields.integer<key::kNameSize>(card_.nameSize, error, 0, kMaxNameSize) ||
            !fields.bytes<key::kName>(name_, error) || !fields.noneBut<kDescribedCardKeys>(error))
            return false;
        // The NUL is not recorded, so a name size of 6 means 5 bytes and a size of 0 means none.
        // name_ is a buffer reused from line to line.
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

void LineRules::cardsMissing(const char *when, std::string &error) const {
    if (!countGiven_) {
        error = std::string("the card count ({\"type\":\"cards\",...}) is missing ") + when;
        return;
    }
    // The first missing card is cardsRead_. With 3 counted and 2 read, the message names card 2.
    error = "card " + std::to_string(cardsRead_) + " of the " + std::to_string(cardCount_) +
            " counted is missing " + when;
}

// A subscription may be to any card index: the library granted it, whatever it counted.
bool LineRules::readSubscription(size_t number, const Fields &fields, std::string &error) {
    kind_ = LineKind::Subscription;
    SubscriptionRecord &subscription = subscription_;
    if (!fields.integer<key::kId>(subscription.id, error) ||
        !fields.integer<key::kCard>(subscription.card, error) ||
        !fields.integer<key::kPpis>(subscription.ppis, error, 0, kMostPpis) ||
        !fields.integer<key::kContext>(subscription.context, error) ||
        !readTime(number, fields, subscription.us, error) ||
        !fields.noneBut<kSubscriptionKeys>(error))
        return false;
    // A repeated id is refused and the PPIs of its first line are kept.
    if (!ppis_.emplace(subscription.id, subscription.ppis).second) {
        error = "subscription " + std::to_string(subscription.id) +
                " is made twice; ids name one subscription each";
        return false;
    }
    return true;
}

} // namespace detail

} // namespace quorvel::recording
