#include "subscription_list.h"

#include "line_text.h"
#include "list_operations.h"
#include "subscription_data.h"

#include <QListWidget>
#include <QStringList>

namespace quorvel::subscriptions {

namespace {

SubscriptionTextFrame frameOf(const TSubscriptionData &record) {
    return {record.CardIndex, record.PPICount, record.Identity};
}

QLatin1StringView viewOf(std::string_view text) {
    return {text.data(), static_cast<qsizetype>(text.size())};
}

// Whether `text` has the frame of a line around a dump of `byteCount` bytes.
bool hasFrame(const QString &text, const SubscriptionTextFrame &frame, std::size_t byteCount) {
    return static_cast<std::size_t>(text.size()) == frame.lineSize(byteCount) &&
           text.startsWith(viewOf(frame.start())) && text.endsWith(viewOf(frame.end()));
}

// Whether `line` is the record's line as the record is now.
bool showsRecord(const QString &line, const TSubscriptionData &record) {
    const SubscriptionTextFrame frame = frameOf(record);
    const std::span<const uint8_t> bytes = record.Data.bytes();
    return hasFrame(line, frame, bytes.size()) &&
           ShowsHexDump(reinterpret_cast<const char16_t *>(line.constData()) + frame.start().size(),
                        bytes);
}

} // namespace

QString SubscriptionText(const TSubscriptionData &record) {
    const SubscriptionTextFrame frame = frameOf(record);
    const std::span<const uint8_t> bytes = record.Data.bytes();
    QString line(static_cast<qsizetype>(frame.lineSize(bytes.size())), Qt::Uninitialized);
    WriteSubscriptionText(reinterpret_cast<char16_t *>(line.data()), frame, bytes);
    return line;
}

void RefreshSubscriptionLine(QListWidget &subList, std::size_t position,
                             const TSubscriptionData &record) {
    lists::ChangeLine(subList, position, [&record](QString &text) {
        const SubscriptionTextFrame frame = frameOf(record);
        const std::span<const uint8_t> bytes = record.Data.bytes();
        if (hasFrame(text, frame, bytes.size())) {
            HexDump(reinterpret_cast<char16_t *>(text.data()) + frame.start().size(), bytes);
        } else {
            text = SubscriptionText(record);
        }
    });
}

uint32_t SelectedContext(const QListWidget &subList) {
    const int selected = lists::SelectedIndex(subList);
    if (selected < 0)
        return 0;
    return ContextFromLine(lists::LineText(subList, selected));
}

void RefreshSubList(QListWidget &subList, const SubscriptionRegistry &subscriptions,
                    uint32_t selected) {
    // The new lines are made before the old ones go, so that a failure on the way leaves the list
    // as it was.
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(subscriptions.count()));
    const auto shown = static_cast<std::size_t>(subList.count());
    for (std::size_t position = 0; position < subscriptions.count(); ++position) {
        const TSubscriptionData &record = *subscriptions.at(position);
        // A line that shows its record as it is now is kept, shared rather than made again: a
        // subscribe leaves every earlier line where it was.
        QString line =
            position < shown ? subList.item(static_cast<int>(position))->text() : QString();
        lines.append(showsRecord(line, record) ? std::move(line) : SubscriptionText(record));
    }
    subList.clear();
    subList.addItems(lines);
    if (selected == 0)
        return;
    if (const auto position = subscriptions.findByIdentity(selected))
        lists::SelectLine(subList, static_cast<int>(*position));
}

} // namespace quorvel::subscriptions
