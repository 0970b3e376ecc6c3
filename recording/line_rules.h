#pragma once

// The rules of a recording's lines: what each kind of line holds, and what may come after
// what.

#include "line_fields.h"
#include "reader_messages.h"
#include "recording.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::recording::detail {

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
    // Lines that come once or a few times in a recording; line_rules.cpp.
    bool readHeader(const Fields &fields, std::string &error);
    bool readCards(const Fields &fields, std::string &error);
    bool readCard(const Fields &fields, std::string &error);
    bool readSubscription(size_t number, const Fields &fields, std::string &error);

    // Whether the card count and every card listed have come, `when` saying at which point.
    bool cardsComplete(const char *when, std::string &error) const {
        if (countGiven_ && cardsRead_ >= cardLines_)
            return true;
        cardsMissing(when, error);
        return false;
    }
    // The message of what cardsComplete found missing; out of the line, so that the check of
    // every line stays small enough to be inlined.
    void cardsMissing(const char *when, std::string &error) const;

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
    // CardLinesOf(cardCount_), worked out once: every later line is checked against it.
    int32_t cardLines_ = 0;
    int32_t cardsRead_ = 0;
    std::unordered_map<uint32_t, uint32_t> ppis_; // of each subscription, by id
    int64_t lastTime_ = 0;
    size_t lastTimeLine_ = 0;
    CardRecord card_;
    SubscriptionRecord subscription_;
    NotificationRecord notification_;
    std::vector<uint8_t> name_;
};

} // namespace quorvel::recording::detail
