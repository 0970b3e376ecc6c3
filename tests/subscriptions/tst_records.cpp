// Subscription records, their capture buffers and the registry that orders them. The registry
// knows a record by its receiver panel, so the panels here are real but never shown.

#include "line_text.h"
#include "subscribe_panel.h"
#include "subscription_data.h"
#include "subscription_list.h"

#include <QListWidget>
#include <QPointer>
#include <QTest>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace quorvel::subscriptions;

namespace {

// What a panel is given of its window; the registry tests never reach it.
int32_t noBox(const std::string &, const std::string &, int32_t) {
    return 1;
}

// Records with panels of their own, owned here and never by the registry.
class Records {
public:
    explicit Records(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            add();
    }
    TSubscriptionData *add() {
        panels_.push_back(std::make_unique<TSubscribePanel>(lines_, noBox));
        auto record = std::make_unique<TSubscriptionData>();
        record->CardIndex = static_cast<int32_t>(records_.size());
        record->Panel = panels_.back().get();
        records_.push_back(std::move(record));
        return records_.back().get();
    }
    TSubscriptionData *operator[](std::size_t i) const { return records_[i].get(); }
    std::size_t size() const { return records_.size(); }

private:
    QListWidget lines_;
    std::vector<std::unique_ptr<TSubscribePanel>> panels_;
    std::vector<std::unique_ptr<TSubscriptionData>> records_;
};

// A found position as a number that a failed comparison can print; -1 for none.
long long positionOf(std::optional<std::size_t> found) {
    return found ? static_cast<long long>(*found) : -1;
}

// Fails the test unless the registry holds exactly `expected`, in order, and finds each of them
// at its position both by identity and by panel.
void checkHolds(const SubscriptionRegistry &registry,
                const std::vector<TSubscriptionData *> &expected) {
    QCOMPARE(registry.count(), expected.size());
    for (std::size_t position = 0; position < expected.size(); ++position) {
        QCOMPARE(registry.at(position), expected[position]);
        const TSubscribePanel *panel = expected[position]->Panel;
        const auto expectedPosition = static_cast<long long>(position);
        QCOMPARE(positionOf(registry.findByIdentity(panel->identity())), expectedPosition);
        QCOMPARE(positionOf(registry.findByPanel(panel)), expectedPosition);
    }
}

} // namespace

class TestRecords : public QObject {
    Q_OBJECT

private slots:
    void captureBuffer_data();
    void captureBuffer();
    void lineShowsCurrentBytes();
    void appendKeepsOrder();
    void removeAt_data();
    void removeAt();
    void removeAtOutOfRange();
    void emptyReleasesNothing();
};

void TestRecords::captureBuffer_data() {
    QTest::addColumn<int>("size");

    QTest::newRow("no PPIs") << 0;
    QTest::newRow("one PPI") << 3;
    QTest::newRow("many PPIs") << 3000;
}

void TestRecords::captureBuffer() {
    QFETCH(int, size);

    CaptureBuffer buffer;
    buffer.allocate(static_cast<std::size_t>(size));
    // The library is handed this address even for no bytes; null would read as no buffer.
    uint8_t *const address = buffer.address();
    QVERIFY(address != nullptr);
    QCOMPARE(buffer.size(), static_cast<std::size_t>(size));
    QCOMPARE(buffer.bytes().data(), address);
    // A line shown before the first capture shows zeros, not what the memory held before.
    for (const uint8_t b : buffer.bytes())
        QCOMPARE(b, uint8_t{0});

    // The library keeps the address: the storage is never made again.
    QVERIFY_THROWS_EXCEPTION(std::logic_error, buffer.allocate(6));
    QCOMPARE(buffer.address(), address);
    QCOMPARE(buffer.size(), static_cast<std::size_t>(size));
}

void TestRecords::lineShowsCurrentBytes() {
    Records records(1);
    TSubscriptionData &record = *records[0];
    record.CardIndex = 2;
    record.PPICount = 2;
    record.Data.allocate(6);
    const QByteArray id = QByteArray::fromStdString(IdentityText(record.Panel->identity()));

    QCOMPARE(QByteArray::fromStdString(SubscriptionText(record)),
             "2: 00 00 00 00 00 00 (2) <" + id + ">");
    const uint8_t first[] = {0x1F, 0x00, 0xA5, 0x7E, 0x80, 0x09};
    std::copy(std::begin(first), std::end(first), record.Data.address());
    QCOMPARE(QByteArray::fromStdString(SubscriptionText(record)),
             "2: 1F 00 A5 7E 80 09 (2) <" + id + ">");
    record.Data.address()[5] = 0xFF;
    QCOMPARE(QByteArray::fromStdString(SubscriptionText(record)),
             "2: 1F 00 A5 7E 80 FF (2) <" + id + ">");
}

void TestRecords::appendKeepsOrder() {
    Records records(3);
    SubscriptionRegistry registry;
    QCOMPARE(registry.count(), std::size_t{0});
    for (std::size_t i = 0; i < records.size(); ++i)
        registry.append(records[i]);
    checkHolds(registry, {records[0], records[1], records[2]});

    try {
        registry.at(3);
        QFAIL("a position past the end was read");
    } catch (const std::out_of_range &error) {
        QCOMPARE(QByteArray(error.what()), QByteArray("List index out of bounds (3)"));
    }
    // A panel serves one subscription: a second record for it is refused and nothing changes.
    TSubscriptionData twin;
    twin.Panel = records[1]->Panel;
    QVERIFY_THROWS_EXCEPTION(std::logic_error, registry.append(&twin));
    checkHolds(registry, {records[0], records[1], records[2]});
}

void TestRecords::removeAt_data() {
    QTest::addColumn<QList<int>>("removals");

    QTest::newRow("first") << QList<int>{0};
    QTest::newRow("middle") << QList<int>{1};
    QTest::newRow("last") << QList<int>{3};
    QTest::newRow("middle twice") << QList<int>{1, 1};
    QTest::newRow("middle, then first") << QList<int>{2, 0};
    QTest::newRow("all from the front") << QList<int>{0, 0, 0, 0};
}

void TestRecords::removeAt() {
    QFETCH(QList<int>, removals);

    Records records(4);
    SubscriptionRegistry registry;
    std::vector<TSubscriptionData *> expected;
    for (std::size_t i = 0; i < records.size(); ++i) {
        registry.append(records[i]);
        expected.push_back(records[i]);
    }
    std::vector<TSubscriptionData *> removed;
    for (const int position : removals) {
        const auto at = static_cast<std::size_t>(position);
        removed.push_back(expected[at]);
        expected.erase(expected.begin() + position);
        registry.removeAt(at);
        checkHolds(registry, expected);
    }
    for (const TSubscriptionData *gone : removed) {
        QCOMPARE(positionOf(registry.findByIdentity(gone->Panel->identity())), -1LL);
        QCOMPARE(positionOf(registry.findByPanel(gone->Panel)), -1LL);
    }
    // Appended after removals, a record goes to the end and is found there.
    TSubscriptionData *later = records.add();
    registry.append(later);
    expected.push_back(later);
    checkHolds(registry, expected);
}

void TestRecords::removeAtOutOfRange() {
    Records records(2);
    SubscriptionRegistry registry;
    registry.append(records[0]);
    registry.append(records[1]);

    QVERIFY_THROWS_EXCEPTION(std::out_of_range, registry.removeAt(2));
    checkHolds(registry, {records[0], records[1]});
}

void TestRecords::emptyReleasesNothing() {
    Records records(3);
    SubscriptionRegistry registry;
    std::vector<QPointer<TSubscribePanel>> panels;
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i]->Data.allocate(3);
        registry.append(records[i]);
        panels.emplace_back(records[i]->Panel);
    }

    registry.empty();

    QCOMPARE(registry.count(), std::size_t{0});
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Records and panels are the window's and the run's, not the registry's.
        QVERIFY(panels[i]);
        QCOMPARE(records[i]->Panel, panels[i].data());
        QVERIFY(records[i]->Data.address() != nullptr);
        QCOMPARE(positionOf(registry.findByIdentity(records[i]->Panel->identity())), -1LL);
        QCOMPARE(positionOf(registry.findByPanel(records[i]->Panel)), -1LL);
    }
    registry.append(records[2]);
    checkHolds(registry, {records[2]});
}

QTEST_MAIN(TestRecords)

#include "tst_records.moc"
