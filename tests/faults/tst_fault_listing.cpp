// The device list against a driver library that answers its queries with whatever the types let
// it: name sizes beyond the buffer, names without their terminating zero, a failure after writing
// an answer, card counts that are negative or beyond what any machine holds. Every card gets a
// fresh buffer, no line reads past it, and the window goes on working.

#include "box_recorder.h"
#include "list_reading.h"
#include "main_form.h"
#include "scripted_driver.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

using quorvel::app::TMainForm;
using quorvel::testing::BoxRecorder;
using quorvel::testing::ScriptedDriver;

using quorvel::testing::LinesOf;
using quorvel::testing::SelectedRows;

namespace {

constexpr std::size_t kCapacity = 256;

// A name that fills all 256 bytes and has no terminating zero. Its last byte differs from the
// rest, so a line that shows it has read one byte too many.
QByteArray fullName() {
    QByteArray bytes(kCapacity, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('A' + i % 26);
    bytes[255] = '#';
    return bytes;
}

QString latin1(const QByteArray &bytes) {
    return QString::fromLatin1(bytes);
}

// What the program handed one query, as the library found it on entry.
struct Entry {
    uint32_t nameSize = 0;
    bool nameZeroed = false;
    bool reservedNull = false;

    bool operator==(const Entry &) const = default;
};

// The arguments every query must find on entry: the capacity, an all-zero buffer, no reserved
// pointer.
const Entry kFreshEntry{.nameSize = kCapacity, .nameZeroed = true, .reservedNull = true};

Entry entryOf(const void *reserved, const uint32_t *nameSize, const char *name) {
    return {.nameSize = *nameSize,
            .nameZeroed = std::all_of(name, name + kCapacity, [](char c) { return c == '\0'; }),
            .reservedNull = reserved == nullptr};
}

QList<int> queriedCards(const ScriptedDriver &driver) {
    QList<int> cards;
    for (const ScriptedDriver::Call &call : driver.callsOf("QueryCardInfo"))
        cards.append(call.card);
    return cards;
}

// The line of card `card` of the large listing: "Card <card>" with the card number as its id.
QString ordinaryLine(int card) {
    return QStringLiteral("[%1] Card %1(%2)")
        .arg(card)
        .arg(QString::number(card, 16).toUpper().rightJustified(4, u'0'));
}

} // namespace

class TestFaultListing : public QObject {
    Q_OBJECT

private slots:
    void init() { recorder_.emplace(); }
    void cleanup() {
        form_.reset();
        recorder_.reset();
    }

    void oddAnswers_data();
    void oddAnswers();
    void cardCounts_data();
    void cardCounts();

private:
    std::optional<BoxRecorder> recorder_;
    std::unique_ptr<TMainForm> form_;
};

void TestFaultListing::oddAnswers_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<uint>("nameSize");
    QTest::addColumn<QByteArray>("line");

    const QByteArray name = fullName();
    const QByteArray upTo255 = "[0] " + name.left(255) + "(0C52)";

    QTest::newRow("size 0: no name") << 1 << 0u << QByteArray("[0] ?\?\?(0C52)");
    QTest::newRow("size 1: an empty name") << 1 << 1u << QByteArray("[0] (0C52)");
    QTest::newRow("size 255: all but the last two bytes")
        << 1 << 255u << "[0] " + name.left(254) + "(0C52)";
    QTest::newRow("size 256: all but the last byte") << 1 << 256u << upTo255;
    QTest::newRow("size 257") << 1 << 257u << upTo255;
    QTest::newRow("size 65536") << 1 << 65536u << upTo255;
    QTest::newRow("size 4294967295") << 1 << 4294967295u << upTo255;
    QTest::newRow("negative result is a success") << -1 << 4294967295u << upTo255;
    QTest::newRow("smallest result is a success") << INT_MIN << 256u << upTo255;
    QTest::newRow("failure after writing a whole answer") << 0 << 256u << QByteArray("[0] ???");
    QTest::newRow("failure after writing the largest size")
        << 0 << 4294967295u << QByteArray("[0] ???");
}

void TestFaultListing::oddAnswers() {
    QFETCH(int, result);
    QFETCH(uint, nameSize);
    QFETCH(QByteArray, line);

    // Card 0 fills the whole buffer and answers as the row says; card 1 answers plainly after it.
    ScriptedDriver &driver = ScriptedDriver::install();
    driver.cardCount = 2;
    QList<Entry> entries;
    driver.answerQuery = [&](int32_t card, uint32_t *deviceId, void *reserved, uint32_t *size,
                             char *buffer) {
        entries.append(entryOf(reserved, size, buffer));
        if (card == 0) {
            *deviceId = 0xC52;
            *size = nameSize;
            std::memcpy(buffer, fullName().constData(), kCapacity);
            return int32_t{result};
        }
        *deviceId = 1;
        *size = 2;
        buffer[0] = 'B';
        return int32_t{1};
    };

    form_ = std::make_unique<TMainForm>(driver.functions);

    QCOMPARE(LinesOf(*form_->DeviceList),
             (QStringList{latin1(line), QStringLiteral("[1] B(0001)")}));
    // Whatever card 0 left in its buffer, card 1 was handed a fresh one.
    QCOMPARE(entries, (QList<Entry>{kFreshEntry, kFreshEntry}));
    QCOMPARE(SelectedRows(*form_->DeviceList), QList<int>{0});
    QCOMPARE(recorder_->descriptions(), QStringList{});
}

void TestFaultListing::cardCounts_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("listed");

    QTest::newRow("no cards") << 0 << 0;
    QTest::newRow("minus one") << -1 << 0;
    QTest::newRow("smallest count") << INT_MIN << 0;
    QTest::newRow("65,536 cards: all listed") << 65536 << 65536;
    QTest::newRow("65,537 cards: the last left out") << 65537 << 65536;
    QTest::newRow("two billion cards") << 2000000000 << 65536;
    QTest::newRow("largest count") << INT_MAX << 65536;
}

void TestFaultListing::cardCounts() {
    QFETCH(int, count);
    QFETCH(int, listed);

    ScriptedDriver &driver = ScriptedDriver::install();
    driver.cardCount = count;
    bool freshEntries = true;
    driver.answerQuery = [&](int32_t card, uint32_t *deviceId, void *reserved, uint32_t *nameSize,
                             char *name) {
        freshEntries = freshEntries && entryOf(reserved, nameSize, name) == kFreshEntry;
        const QByteArray text = "Card " + QByteArray::number(card);
        std::memcpy(name, text.constData(), static_cast<std::size_t>(text.size()));
        *nameSize = static_cast<uint32_t>(text.size() + 1);
        *deviceId = static_cast<uint32_t>(card);
        return int32_t{1};
    };

    form_ = std::make_unique<TMainForm>(driver.functions);

    QList<int> cards(listed);
    QStringList lines;
    lines.reserve(listed);
    for (int card = 0; card < listed; ++card) {
        cards[card] = card;
        lines.append(ordinaryLine(card));
    }
    QCOMPARE(driver.callsOf("GetNumCards").size(), std::size_t{1});
    QCOMPARE(queriedCards(driver), cards);
    QVERIFY(freshEntries);
    QCOMPARE(LinesOf(*form_->DeviceList), lines);
    // More cards than any machine holds: the listing stops, as an interrupted one does, and says
    // why.
    const bool leftOut = count > listed;
    QCOMPARE(SelectedRows(*form_->DeviceList),
             listed > 0 && !leftOut ? QList<int>{0} : QList<int>{});
    QCOMPARE(recorder_->descriptions(),
             leftOut ? QStringList{BoxRecorder::describe(
                           QStringLiteral("The driver library reports %1 cards; the first 65536 "
                                          "are listed.")
                               .arg(count)
                               .toStdString(),
                           "faults_listing", 0x10)}
                     : QStringList{});
    recorder_->boxes.clear();

    // The window goes on: Subscribe works on the last card, or, with none, does nothing.
    form_->DeviceList->setCurrentRow(listed - 1);
    form_->SubscribeButton->click();
    const auto subscribed = driver.callsOf("IRQMsgSubscribeData");
    QCOMPARE(subscribed.size(), std::size_t(listed > 0 ? 1 : 0));
    if (listed > 0)
        QCOMPARE(subscribed[0].card, listed - 1);
    QCOMPARE(recorder_->descriptions(), QStringList{});
}

QTEST_MAIN(TestFaultListing)

#include "tst_fault_listing.moc"
