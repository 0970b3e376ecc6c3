// The device list: the listing the window makes of the driver library's cards when it is created.
// (The line of one card, a pure function, is tested in tests/driver; name sizes beyond the
// buffer, odd results and card counts, read through the window, are in tests/faults.)

#include "box_recorder.h"
#include "card_listing.h"
#include "list_reading.h"
#include "long_line_list.h"
#include "main_form.h"
#include "scripted_driver.h"

#include <QAccessible>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>
#include <stdexcept>

using quorvel::app::TMainForm;
using quorvel::lists::VisibleText;
using quorvel::testing::BoxRecorder;
using quorvel::testing::ScriptedDriver;

using Card = ScriptedDriver::Card;
// Registers Card with Qt's meta-type system so that QList<Card> can serve as a column of the
// data-driven test and be read back by QFETCH.
Q_DECLARE_METATYPE(Card)

using quorvel::testing::LinesOf;
using quorvel::testing::SelectedRows;

namespace {

// The caption of every standard error box: the title of this test program's file name.
constexpr const char *kProgramTitle = "app_card_listing";

// Turns the driver's record into text in call order; only QueryCardInfo carries its card number,
// as in "QueryCardInfo 2", so a comparison checks both the order and which card was asked.
QStringList callsOf(const ScriptedDriver &driver) {
    QStringList calls;
    for (const ScriptedDriver::Call &call : driver.calls)
        calls.append(call.function == "QueryCardInfo"
                         ? QStringLiteral("QueryCardInfo %1").arg(call.card)
                         : QString::fromStdString(call.function));
    return calls;
}

// The calls a listing of `count` cards makes: one GetNumCards, then QueryCardInfo for cards 0 to
// count-1 in turn. For 3 that gives four entries, "GetNumCards" followed by "QueryCardInfo 0", "1"
// and "2"; for 0 or less it gives GetNumCards alone.
QStringList listingCalls(int count) {
    QStringList calls{QStringLiteral("GetNumCards")};
    for (int card = 0; card < count; ++card)
        calls.append(QStringLiteral("QueryCardInfo %1").arg(card));
    return calls;
}

// A card whose query succeeds (result 1). Exactly nameSize bytes of `name` are taken, so "Alpha"
// with 6 also takes the literal's terminating zero.
Card answered(const char *name, uint32_t nameSize, uint32_t deviceId) {
    return {.result = 1,
            .deviceId = deviceId,
            .nameSize = nameSize,
            .name = std::string(name, nameSize)};
}

// A card whose query fails: result 0, every other field as a default Card has it.
Card refused() {
    Card card;
    card.result = 0;
    return card;
}

} // namespace

class TestCardListing : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listing_data();
    void listing();
    void interruptedListingIsReported();

private:
    // Optional so that init makes a fresh recorder for each test function and cleanup ends it,
    // which gives the message box back.
    std::optional<BoxRecorder> recorder_;
    std::unique_ptr<TMainForm> form_;
};

void TestCardListing::init() {
    recorder_.emplace();
}

// The window goes first, so the recorder still answers any box that is shown while the window is
// destroyed.
void TestCardListing::cleanup() {
    form_.reset();
    recorder_.reset();
}

// Each row gives the card count the driver reports, the cards as it answers their queries, the
// lines the device list must hold and the rows selected.
void TestCardListing::listing_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<Card>>("cards");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QList<int>>("selected");

    QTest::newRow("three cards, the query of card 1 failing")
        << 3 << QList<Card>{answered("Alpha", 6, 0x100), refused(), answered("Gamma", 6, 0x102)}
        << QStringList{"[0] Alpha(0100)", "[1] ???", "[2] Gamma(0102)"} << QList<int>{0};
    // Size 7 takes in the terminating zero after the six characters; bytes E9 and FF read as é and
    // ÿ, and device ID 0xE9 shows as four hex digits, 00E9.
    QTest::newRow("8-bit name characters as Latin-1")
        << 1 << QList<Card>{answered("Caf\xE9 \xFF", 7, 0xE9)}
        << QStringList{QString::fromUtf8("[0] Caf\u00E9 \u00FF(00E9)")} << QList<int>{0};
    QTest::newRow("control characters in a name, kept as they are")
        << 2 << QList<Card>{answered("Ctl\nX\x01", 7, 1), answered("Tab\t", 5, 2)}
        << QStringList{QStringLiteral("[0] Ctl\nX\x01(0001)"), QStringLiteral("[1] Tab\t(0002)")}
        << QList<int>{0};
}

void TestCardListing::listing() {
    QFETCH(int, count);
    QFETCH(QList<Card>, cards);
    QFETCH(QStringList, lines);
    QFETCH(QList<int>, selected);

    // The driver is installed before the window exists, because the window lists the cards while
    // it is being constructed.
    ScriptedDriver &driver = ScriptedDriver::install();
    driver.cardCount = count;
    driver.cards.assign(cards.begin(), cards.end());
    form_ = std::make_unique<TMainForm>(driver.functions);

    // std::max keeps the expected listing at GetNumCards alone when the count is below zero.
    QCOMPARE(callsOf(driver), listingCalls(std::max(count, 0)));
    QCOMPARE(LinesOf(*form_->DeviceList), lines);
    QCOMPARE(SelectedRows(*form_->DeviceList), selected);
    QCOMPARE(recorder_->descriptions(), QStringList{});
    // A screen reader reads each line as it is drawn, control characters as their escapes.
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(form_->DeviceList);
    QVERIFY(list && list->childCount() == lines.size());
    for (int row = 0; row < lines.size(); ++row)
        QCOMPARE(list->child(row)->text(QAccessible::Name), VisibleText(lines[row]));
}

// The driver throws as card 2 is about to be queried. The window must catch this, show one error
// box and keep the lines of cards 0 and 1, with none of them selected.
void TestCardListing::interruptedListingIsReported() {
    ScriptedDriver &driver = ScriptedDriver::install();
    driver.cardCount = 4;
    driver.cards = {answered("Alpha", 6, 0x100), answered("Beta", 5, 0x101),
                    answered("Gamma", 6, 0x102), answered("Delta", 6, 0x103)};
    // beforeQuery runs before every card query. The expected calls below still include
    // QueryCardInfo 2, but that card never gets a line.
    driver.beforeQuery = [](int32_t card) {
        if (card == 2)
            throw std::runtime_error("Unable to insert a line");
    };
    try {
        form_ = std::make_unique<TMainForm>(driver.functions);
    } catch (...) {
        QFAIL("the failure escaped the window's creation");
    }

    // The shown text ends with a full stop after the thrown message, and the caption is the
    // program title.
    QCOMPARE(recorder_->descriptions(),
             QStringList{BoxRecorder::describe("Unable to insert a line.", kProgramTitle, 0x10)});
    QCOMPARE(callsOf(driver), listingCalls(3));
    QCOMPARE(LinesOf(*form_->DeviceList), (QStringList{"[0] Alpha(0100)", "[1] Beta(0101)"}));
    QCOMPARE(SelectedRows(*form_->DeviceList), QList<int>{});

    // The window goes on: Subscribe with no card selected selects the first one.
    form_->SubscribeButton->click();
    QCOMPARE(SelectedRows(*form_->DeviceList), QList<int>{0});
    // Only the box from the window's creation: the click on Subscribe adds none.
    QCOMPARE(recorder_->boxes.size(), 1u);
}

QTEST_MAIN(TestCardListing)
#include "tst_card_listing.moc"
