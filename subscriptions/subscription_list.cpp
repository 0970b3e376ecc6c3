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

uint32_t SelectedContext(const QListWidget &subList) {
    const int selected = SelectedIndex(subList);
    if (selected < 0)
        return 0;
    return ContextFromLine(LineText(subList, selected));
}

void RefreshSubList(QListWidget &subList, uint32_t selected) {
    subList.clear();
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(Subscriptions.count()));
    for (std::size_t position = 0; position < Subscriptions.count(); ++position)
        lines.append(ShownText(SubscriptionText(*Subscriptions.at(position))));
    subList.addItems(lines);
    if (selected == 0)
        return;
    if (const auto position = Subscriptions.findByIdentity(selected))
        SelectLine(subList, static_cast<int>(*position));
}

} // namespace quorvel::subscriptions
