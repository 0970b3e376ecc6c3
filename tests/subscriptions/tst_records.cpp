// Subscription records, their capture buffers and the registry that orders them: plain values,
// no panel and no window. The registry knows a record by the identity the record holds.

#include "line_text.h"
#include "subscription_data.h"
#include "subscription_list.h"

#include <QTest>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace quorvel::subscriptions;

namespace {

// Records owned here and never by the registry, each with an identity of its own; the identities
// lie high and apart, as addresses do.
class Records {
public:
    explicit Records(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            add();
    }
    TSubscriptionData *add() {
        auto record = std::make_unique<TSubscriptionData>();
        record->CardIndex = static_cast<int32_t>(records_.size());
        record->Identity = 0x80000010u + 0x40u * static_cast<uint32_t>(records_.size());
        records_.push_back(std::move(record));
        return records_.back().get();
    }
    TSubscriptionData *operator[](std::size_t i) const { return records_[i].get(); }
    std::size_t size() const { return records_.size(); }

private:
    std::vector<std::unique_ptr<TSubscriptionData>> records_;
};

// A found position as a number that a failed comparison can print; -1 for none.
long long positionOf(std::optional<std::size_t> found) {
    return found ? static_cast<long long>(*found) : -1;
}

// Fails the test unless the registry holds exactly `expected`, in order, and finds each of them
// at its position by its identity.
void checkHolds(const SubscriptionRegistry &registry,
                const std::vector<TSubscriptionData *> &expected) {
    QCOMPARE(registry.count(), expected.size());
    for (std::size_t position = 0; position < expected.size(); ++position) {
        QCOMPARE(registry.at(position), expected[position]);
        QCOMPARE(positionOf(registry.findByIdentity(expected[position]->Identity)),
                 static_cast<long long>(position));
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
    const QString id = QString::fromStdString(IdentityText(record.Identity));
    QCOMPARE(id, QStringLiteral("80000010"));

    QCOMPARE(SubscriptionText(record), "2: 00 00 00 00 00 00 (2) <" + id + ">");
    const uint8_t first[] = {0x1F, 0x00, 0xA5, 0x7E, 0x80, 0x09};
    std::copy(std::begin(first), std::end(first), record.Data.address());
    QCOMPARE(SubscriptionText(record), "2: 1F 00 A5 7E 80 09 (2) <" + id + ">");
    record.Data.address()[5] = 0xFF;
    QCOMPARE(SubscriptionText(record), "2: 1F 00 A5 7E 80 FF (2) <" + id + ">");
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
    // An identity serves one subscription: a second record with it is refused and nothing
    // changes.
    TSubscriptionData twin;
    twin.Identity = records[1]->Identity;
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
    for (const TSubscriptionData *gone : removed)
        QCOMPARE(positionOf(registry.findByIdentity(gone->Identity)), -1LL);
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
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i]->Data.allocate(3);
        registry.append(records[i]);
    }

    registry.empty();

    QCOMPARE(registry.count(), std::size_t{0});
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Records are the run's, not the registry's: emptying it frees no buffer.
        QVERIFY(records[i]->Data.address() != nullptr);
        QCOMPARE(positionOf(registry.findByIdentity(records[i]->Identity)), -1LL);
    }
    registry.append(records[2]);
    checkHolds(registry, {records[2]});
}

QTEST_GUILESS_MAIN(TestRecords)

#include "tst_records.moc"
