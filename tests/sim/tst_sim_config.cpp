/*
 * Qt Test cases for ParseConfig, which reads configuration text into a list of card settings or a
 * single replay setting, or else an error. Each _data slot streams rows of input text with the
 * expected CardConfig, ReplaySettings or error prefix, and its paired slot fetches them, parses,
 * and checks the outcome. Expected cards are built with the card helper, whose defaults (no name,
 * id 0, one PPI, 500 ms) mirror what a bare "card" line must yield. Cards are compared first
 * through describe, so that a mismatch prints readable field values, and then with operator== on
 * the whole value. A failing parse must leave both cards and replay empty.
 */
#include "card_config.h"

#include <QTest>

using quorvel::sim::CardConfig;
using quorvel::sim::ParseConfig;
using quorvel::sim::ReplaySettings;
using namespace std::chrono_literals;

// Needed so that QTest::addColumn and QFETCH can store and fetch these types in data rows.
Q_DECLARE_METATYPE(CardConfig)
Q_DECLARE_METATYPE(ReplaySettings)

namespace {

// A card as the parser should read it; a null name: the card has none.
CardConfig card(const char *name, uint32_t id, uint32_t ppis,
                std::chrono::milliseconds period = 500ms) {
    // Fields not set here keep CardConfig's defaults, and the rows rely on those as the parser's
    // defaults; card(nullptr, 0, 1) stands for the bare line "card".
    CardConfig config;
    // A null name leaves the optional unset, whereas "" sets it to an empty string; the
    // "name=\"\"" row checks that the parser keeps the two apart.
    if (name)
        config.name = name;
    config.deviceId = id;
    config.ppis = ppis;
    config.period = period;
    return config;
}

// Renders every field on one line so that QCOMPARE shows which field differs; an empty optional
// prints "-", and the id prints in lower-case hex, so 0x0C52 appears as "c52".
QString describe(const CardConfig &c) {
    // Generic so it serves each optional numeric field alike.
    auto optionalText = [](const auto &value) {
        return value ? QString::number(*value) : QStringLiteral("-");
    };
    // Each .arg fills the lowest placeholder still left, and the three-argument call fills %6 to
    // %8, so the order of the calls must follow %1 to %12.
    return QStringLiteral("name=%1 id=%2 ppis=%3 period=%4 queryFails=%5 subscribeError=%6 "
                          "unsubscribeError=%7 irqs=%8 randomBytes=%9 seed=%10 stall=%11 after %12")
        .arg(c.name ? QString::fromLatin1("\"%1\"").arg(QString::fromStdString(*c.name))
                    : QStringLiteral("(none)"))
        .arg(c.deviceId, 0, 16)
        .arg(c.ppis)
        .arg(c.period.count())
        .arg(c.queryFails)
        .arg(optionalText(c.subscribeError), optionalText(c.unsubscribeError),
             optionalText(c.irqLimit))
        .arg(c.randomBytes)
        .arg(c.seed)
        .arg(c.stall.count())
        .arg(optionalText(c.stallAfter));
}

} // namespace

// QTest runs each private slot in turn and feeds every row of a slot's _data partner to it.
class TestSimConfig : public QObject {
    Q_OBJECT

private slots:
    void readsCardLine_data();
    void readsCardLine();
    void readsCardsInOrderSkippingCommentsAndBlanks();
    void readsReplayLine_data();
    void readsReplayLine();
    void rejectsFaultyText_data();
    void rejectsFaultyText();
};

// Rows cover the defaults, quoting and escapes, id forms, value ranges up to their largest, and
// whitespace handling.
void TestSimConfig::readsCardLine_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<CardConfig>("expected");

    QTest::newRow("name, id, ppis and period")
        << QByteArray("card name=\"Board A\" id=0C52 ppis=2 period_ms=250")
        << card("Board A", 0x0C52, 2, 250ms);
    QTest::newRow("no keys: no name, id 0, one PPI, half a second")
        << QByteArray("card") << card(nullptr, 0, 1);
    QTest::newRow("name=\"\" is an empty name, not none")
        << QByteArray("card name=\"\" id=1") << card("", 1, 1);
    QTest::newRow("unquoted name") << QByteArray("card name=Rig id=2") << card("Rig", 2, 1);
    QTest::newRow("escaped quote and backslash in a name")
        << QByteArray(R"(card name="say \"hi\" C:\\rig" id=3)") << card(R"(say "hi" C:\rig)", 3, 1);
    QTest::newRow("# and = inside quotes belong to the name")
        << QByteArray("card name=\"#1 a=b\" id=4") << card("#1 a=b", 4, 1);
    QTest::newRow("8-bit name bytes kept as they are")
        << QByteArray("card name=\"Pr\xFC\x66stand\" id=5") << card("Pr\xFC\x66stand", 5, 1);
    QTest::newRow("0x prefix and lower-case hex id")
        << QByteArray("card id=0xbeef") << card(nullptr, 0xBEEF, 1);
    QTest::newRow("largest id") << QByteArray("card id=FFFFFFFF") << card(nullptr, 0xFFFFFFFF, 1);
    QTest::newRow("no PPIs and no pause between interrupts")
        << QByteArray("card ppis=0 period_ms=0") << card(nullptr, 0, 0, 0ms);
    // The trailing "\r" of a CRLF line has to count as whitespace, or it would stick to the last
    // value.
    QTest::newRow("tabs, trailing comment and CRLF ending")
        << QByteArray("\tcard\tid=7  ppis=3 # the rig on the left\r") << card(nullptr, 7, 3);

    // Fields the helper cannot set are filled in afterwards on a copy of a default card.
    CardConfig failing = card(nullptr, 0, 1);
    failing.queryFails = true;
    QTest::newRow("query=fail") << QByteArray("card query=fail") << failing;

    CardConfig refusing = card(nullptr, 0, 1);
    // Zero is a real refusal code here, distinct from an unset optional, which describe shows as
    // "-".
    refusing.subscribeError = 0;
    refusing.unsubscribeError = 4294967295u;
    QTest::newRow("refusal codes 0 and the largest")
        << QByteArray("card subscribe_error=0 unsubscribe_error=4294967295") << refusing;

    CardConfig limited = card(nullptr, 0, 1);
    limited.irqLimit = 0;
    QTest::newRow("irqs=0: subscribed but never interrupted")
        << QByteArray("card irqs=0") << limited;

    // Each row stores its own copy of the value when it is streamed, so the first row keeps the
    // default seed even though seed is changed below.
    CardConfig random = card(nullptr, 0, 1);
    random.randomBytes = true;
    QTest::newRow("random bytes of the first seed") << QByteArray("card bytes=random") << random;
    random.seed = 18446744073709551615u;
    QTest::newRow("random bytes of the largest seed")
        << QByteArray("card bytes=random seed=18446744073709551615") << random;
    QTest::newRow("the moving pattern, as without the key")
        << QByteArray("card bytes=pattern") << card(nullptr, 0, 1);

    // A one-hour stall after a 1 ms period checks the top of the stall range together with
    // stall_after=0, since a stall needs both keys.
    CardConfig stalling = card(nullptr, 0, 1, 1ms);
    stalling.stall = 3600000ms;
    stalling.stallAfter = 0;
    QTest::newRow("a stall of the longest period before the first interrupt")
        << QByteArray("card period_ms=1 stall_ms=3600000 stall_after=0") << stalling;
}

void TestSimConfig::readsCardLine() {
    QFETCH(QByteArray, line);
    QFETCH(CardConfig, expected);

    // The result carries ok(), error text, the parsed cards and an optional replay.
    const auto result = ParseConfig(line.toStdString());
    QVERIFY2(result.ok(), result.error.c_str());
    QCOMPARE(result.cards.size(), size_t{1});
    // describe is compared first for its readable message; operator== then compares the whole
    // value.
    QCOMPARE(describe(result.cards.front()), describe(expected));
    QVERIFY(result.cards.front() == expected);
}

void TestSimConfig::readsCardsInOrderSkippingCommentsAndBlanks() {
    // An indented comment and a line of spaces and a tab are both skipped, and the last line is
    // read even though no newline ends it.
    const auto result = ParseConfig("# bench setup\n"
                                    "\n"
                                    "card name=first id=1\n"
                                    "   \t\n"
                                    "  # card name=commented id=9\n"
                                    "card name=second id=2\n"
                                    "card name=third id=3"); // no newline at the end
    QVERIFY2(result.ok(), result.error.c_str());
    QCOMPARE(result.cards.size(), size_t{3});
    QCOMPARE(describe(result.cards[0]), describe(card("first", 1, 1)));
    QCOMPARE(describe(result.cards[1]), describe(card("second", 2, 1)));
    QCOMPARE(describe(result.cards[2]), describe(card("third", 3, 1)));

    // Text with only comments parses as valid and gives no cards.
    const auto empty = ParseConfig("# no cards on this bench\n");
    QVERIFY2(empty.ok(), empty.error.c_str());
    QVERIFY(empty.cards.empty());
}

void TestSimConfig::readsReplayLine_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<ReplaySettings>("expected");

    // Members left out of the designated initializer keep their defaults, so this row expects loop
    // off and the default speed.
    QTest::newRow("a file alone: once, at the recorded speed")
        << QByteArray("replay file=bench.rec") << ReplaySettings{.file = "bench.rec"};
    QTest::newRow("looping, twice as fast, after comments")
        << QByteArray("# the rig's fault\n\nreplay mode=loop speed=2 file=/tmp/rig.rec\n")
        << ReplaySettings{.file = "/tmp/rig.rec", .loop = true, .speed = 2};
    QTest::newRow("once, slower, a file name with a blank")
        << QByteArray("replay file=\"bench 2.rec\" mode=once speed=0.25")
        << ReplaySettings{.file = "bench 2.rec", .speed = 0.25};
}

void TestSimConfig::readsReplayLine() {
    QFETCH(QByteArray, text);
    QFETCH(ReplaySettings, expected);

    const auto result = ParseConfig(text.toStdString());
    QVERIFY2(result.ok(), result.error.c_str());
    QVERIFY(result.cards.empty());
    QVERIFY(result.replay.has_value());
    QCOMPARE(QString::fromStdString(result.replay->file), QString::fromStdString(expected.file));
    QCOMPARE(result.replay->loop, expected.loop);
    // For doubles QCOMPARE compares fuzzily, so 0.25 read from text matches the literal.
    QCOMPARE(result.replay->speed, expected.speed);
}

// The error column holds only the start of the expected message; many rows give just enough of it
// to fix the case.
void TestSimConfig::rejectsFaultyText_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");

    // The line number counts blank and comment lines too, so that it matches the editor's.
    QTest::newRow("unknown key, on the line it is")
        << QByteArray("# bench\n\ncard id=1\ncard id=2 colour=red\n")
        << "line 4: unknown key \"colour\"";
    QTest::newRow("a line that is not a card")
        << QByteArray("board id=1") << "line 1: a line starts with \"card\"";
    // The first word must be exactly "card", so "card=1" fails the line check rather than being
    // read as a key.
    QTest::newRow("card with a value")
        << QByteArray("card=1") << "line 1: a line starts with \"card\"";
    QTest::newRow("word without a value")
        << QByteArray("card id=1 fast") << "line 1: \"fast\" is not of the form key=value";
    QTest::newRow("key given twice")
        << QByteArray("card id=1 id=2") << "line 1: \"id\" is given twice";
    QTest::newRow("name= with nothing after it")
        << QByteArray("card name= id=1")
        << "line 1: name: the value is missing (name=\"\" gives an empty name)";
    QTest::newRow("id that is not hex")
        << QByteArray("card id=0C5G") << "line 1: id: \"0C5G\" is not a hexadecimal number";
    // Nine hex digits give 0x100000000, one past the largest 32-bit id.
    QTest::newRow("id of nine digits")
        << QByteArray("card id=100000000") << "line 1: id: \"100000000\" is not a hexadecimal";
    QTest::newRow("id 0x alone") << QByteArray("card id=0x")
                                 << "line 1: id: \"0x\" is not a hexadecimal";
    QTest::newRow("id with a sign")
        << QByteArray("card id=-1") << "line 1: id: \"-1\" is not a hexadecimal";
    QTest::newRow("negative ppis")
        << QByteArray("card ppis=-1") << "line 1: ppis: \"-1\" is not a number from 0 to 200000";
    QTest::newRow("too many ppis") << QByteArray("card ppis=200001")
                                   << "line 1: ppis: \"200001\" is not a number from 0 to 200000";
    QTest::newRow("period with a unit")
        << QByteArray("card period_ms=250ms") << "line 1: period_ms: \"250ms\" is not a number";
    QTest::newRow("query other than fail")
        << QByteArray("card query=ok") << "line 1: query: the only value is \"fail\"";
    // 4294967296 is 2^32, one past the largest value accepted for a refusal code.
    QTest::newRow("refusal code past 32 bits")
        << QByteArray("card subscribe_error=4294967296")
        << "line 1: subscribe_error: \"4294967296\" is not a number from 0 to 4294967295";
    // Refusal codes are decimal only, unlike id, so a "0x" prefix is rejected.
    QTest::newRow("refusal code in hex") << QByteArray("card unsubscribe_error=0x10")
                                         << "line 1: unsubscribe_error: \"0x10\" is not a number";
    QTest::newRow("irqs not a number")
        << QByteArray("card irqs=many") << "line 1: irqs: \"many\" is not a number";
    QTest::newRow("quote not closed") << QByteArray("card name=\"Board A id=1")
                                      << "line 1: the value of \"name\" has no closing quote";
    QTest::newRow("unknown escape") << QByteArray(R"(card name="tab\there")")
                                    << "line 1: in the value of \"name\", a backslash must";
    QTest::newRow("backslash at the end of a quoted value")
        << QByteArray("card name=\"Board\\") << "line 1: in the value of \"name\", a backslash";
    QTest::newRow("text right after the closing quote")
        << QByteArray("card name=\"Board\"A") << "line 1: a blank must follow the closing quote";
    QTest::newRow("bytes neither pattern nor random")
        << QByteArray("card bytes=noise")
        << "line 1: bytes: \"pattern\" or \"random\", not \"noise\"";
    // A seed is accepted only together with bytes=random.
    QTest::newRow("a seed without random bytes")
        << QByteArray("card seed=5") << "line 1: seed: only with bytes=random";
    QTest::newRow("a stall without its moment")
        << QByteArray("card stall_ms=2000")
        << "line 1: stall_ms and stall_after: a stall needs both";
    QTest::newRow("a moment without its stall")
        << QByteArray("card stall_after=5")
        << "line 1: stall_ms and stall_after: a stall needs both";
    QTest::newRow("a stall of no time") << QByteArray("card stall_ms=0 stall_after=5")
                                        << "line 1: stall_ms: \"0\" is not a number from 1";
    QTest::newRow("a replay without a file")
        << QByteArray("replay mode=loop") << "line 1: replay: file=... names the recording";
    QTest::newRow("a replay with cards")
        << QByteArray("card id=1\nreplay file=a.rec")
        << "line 2: a replay line stands alone: the recording gives the cards";
    QTest::newRow("cards after a replay")
        << QByteArray("replay file=a.rec\ncard id=1")
        << "line 2: a replay line stands alone: the recording gives the cards";
    QTest::newRow("an unknown replay mode") << QByteArray("replay file=a.rec mode=twice")
                                            << "line 1: mode: \"once\" or \"loop\", not \"twice\"";
    QTest::newRow("a replay speed of 0") << QByteArray("replay file=a.rec speed=0")
                                         << "line 1: speed: \"0\" is not a number from 0.001";
    QTest::newRow("a replay speed that is no number")
        << QByteArray("replay file=a.rec speed=fast") << "line 1: speed: \"fast\" is not a number";
    QTest::newRow("an empty replay file")
        << QByteArray("replay file=\"\"") << "line 1: file: the value is missing";
    // Card keys are unknown on a replay line, so they are reported like any other unknown key.
    QTest::newRow("a card key on a replay line")
        << QByteArray("replay file=a.rec ppis=2") << "line 1: unknown key \"ppis\"";
}

void TestSimConfig::rejectsFaultyText() {
    QFETCH(QByteArray, text);
    QFETCH(QString, error);

    const auto result = ParseConfig(text.toStdString());
    QVERIFY(!result.ok());
    // startsWith matches the expected prefix; the full error goes into the failure message.
    QVERIFY2(QString::fromStdString(result.error).startsWith(error), result.error.c_str());
    // A faulty configuration gives no cards at all, not the ones before the fault.
    QVERIFY(result.cards.empty());
    QVERIFY(!result.replay);
}

// QTEST_APPLESS_MAIN runs the slots without a Qt application object, which this parser test does
// not need.
QTEST_APPLESS_MAIN(TestSimConfig)

#include "tst_sim_config.moc"
