#include "subscription_list.h"

#include "line_text.h"
#include "list_operations.h"
#include "subscribe_panel.h"
#include "subscription_data.h"

#include <QListWidget>
#include <QStringList>

namespace quorvel::subscriptions {

std::string SubscriptionText(const TSubscriptionData &record) {
    return SubscriptionText(record.CardIndex, record.PPICount, record.Data.bytes(),
                            record.Panel->identity());
}

void RefreshSubscriptionLine(QListWidget &subList, std::size_t position,
                             const TSubscriptionData &record) {
    ChangeLine(subList, position, [&record](QString &text) {
        const std::string start = SubscriptionTextStart(record.CardIndex);
        const std::string end = SubscriptionTextEnd(record.PPICount, record.Panel->identity());
        const std::span<const uint8_t> bytes = record.Data.bytes();
        const auto size = start.size() + 3 * bytes.size() + end.size();
        if (static_cast<std::size_t>(text.size()) == size &&
            text.startsWith(QLatin1StringView(start.data(), start.data() + start.size())) &&
            text.endsWith(QLatin1StringView(end.data(), end.data() + end.size()))) {
            OverwriteHexDump(reinterpret_cast<char16_t *>(text.data()) + start.size(), bytes);
        } else {
            text = ShownText(SubscriptionText(record));
        }
    });
}

uint32_t SelectedContext(const QListWidget &subList) {
    const int selected = SelectedIndex(subList);
    if (selected < 0)
        return 0;
    return ContextFromLine(LineText(subList, selected));
}

void RefreshSubList(QListWidget &subList, uint32_t selected) {
    // The new lines are made before the old ones go, so that a failure on the way leaves the list
    // as it was.
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(Subscriptions.count()));
    for (std::size_t position = 0; position < Subscriptions.count(); ++position)
        lines.append(ShownText(SubscriptionText(*Subscriptions.at(position))));
    subList.clear();
    subList.addItems(lines);
    if (selected == 0)
        return;
    if (const auto position = Subscriptions.findByIdentity(selected))
        SelectLine(subList, static_cast<int>(*position));
}

} // namespace quorvel::subscriptions
