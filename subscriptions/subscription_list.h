#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

class QListWidget;

namespace quorvel::subscriptions {

class SubscriptionRegistry;
struct TSubscriptionData;

// The subscription list: line i shows record i of the registry.

// The line of one subscription as the list holds it, from its record, written once, character by
// character.
QString SubscriptionText(const TSubscriptionData &record);

// Brings line `position` up to date with the bytes of `record`, its subscription, in place: only
// the digits of the dump are written. A line that shows something else gets the whole text.
void RefreshSubscriptionLine(QListWidget &subList, std::size_t position,
                             const TSubscriptionData &record);

// The panel identity of the selected subscription line, 0 when no line is selected.
uint32_t SelectedContext(const QListWidget &subList);
// Rebuilds the list from `subscriptions` and selects the line of the panel with identity
// `selected` (none for 0 or an identity no record has).
void RefreshSubList(QListWidget &subList, const SubscriptionRegistry &subscriptions,
                    uint32_t selected);

} // namespace quorvel::subscriptions
