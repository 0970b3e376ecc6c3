// The recording format: what the reader takes, what it refuses with which message, and that the
// writer's lines read back as they were written.

#include "recording_text.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <limits>
#include <optional>

using quorvel::kMostListedCards;
using quorvel::ListedCardCount;
using namespace quorvel::recording;

namespace {

// The lines every recording below starts with: two cards, the second one's query failed. Of
// version 1 unless told: most rules are those of either version.
const QByteArray kCardsAndSubscription =
    "{\"type\":\"cards\",\"count\":2}\n"
    "{\"type\":\"card\",\"index\":0,\"result\":1,\"deviceId\":3154,"
    "\"nameSize\":8,\"name\":\"426F6172642041\"}\n"
    "{\"type\":\"card\",\"index\":1,\"result\":0,\"lastError\":31}\n"
    "{\"type\":\"subscription\",\"id\":0,\"card\":0,\"ppis\":2,"
    "\"context\":1,\"us\":1043}\n";
// Both heads share the card and subscription lines and differ only in the header's version.
const QByteArray kHead =
    "{\"format\":\"quorvel-recording\",\"version\":1}\n" + kCardsAndSubscription;
const QByteArray kHead2 =
    "{\"format\":\"quorvel-recording\",\"version\":2}\n" + kCardsAndSubscription;

// rest must end with its own line end to count as a complete line; it is read as version 1.
QByteArray withHead(const char *rest) {
    return kHead + rest;
}

// What kHead holds, with one notification of the subscription; a version-1 notification has no
// message parameters.
Recording headRecording(std::optional<MessageParameters> parameters = std::nullopt) {
    // nameSize 8 counts the NUL that the line does not record, so the name holds seven bytes, the
    // fourteen hex digits of the name key.
    Recording recording;
    recording.cardCount = 2;
    recording.cards = {{.result = 1, .deviceId = 3154, .nameSize = 8, .name = "Board A"},
                       {.result = 0, .lastError = 31}};
    recording.subscriptions = {{.id = 0, .card = 0, .ppis = 2, .context = 1, .us = 1043}};
    // Six bytes because subscription 0 has 2 PPIs of three bytes each.
    recording.notifications = {{.us = 501877,
                                .subscription = 0,
                                .bytes = {0x07, 0x4A, 0x8D, 0x0A, 0x1B, 0x2C},
                                .parameters = parameters}};
    return recording;
}

} // namespace

class TestRecordingFormat : public QObject {
    Q_OBJECT

private slots:
    void readsRecording_data();
    void readsRecording();
    void readsVersion1File();
    void writtenRecordingReadsBackUnchanged();
    void readsWhatTheLibraryDid_data();
    void readsWhatTheLibraryDid();
    void readsCutShortRecordingUpToItsLastLine_data();
    void readsCutShortRecordingUpToItsLastLine();
    void rejectsBadRecording_data();
    void rejectsBadRecording();
    void documentedKeysAreThoseOfTheCode_data();
    void documentedKeysAreThoseOfTheCode();
};

void TestRecordingFormat::readsRecording_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("withParameters"); // wParam 1, lParam 7

    const char *notification =
        "{\"type\":\"notification\",\"us\":501877,\"subscription\":0,\"bytes\":\"074A8D0A1B2C\"}\n";
    QTest::newRow("version 1, as its writer wrote it") << withHead(notification) << false;
    // Keys may come in any order, with spaces and tabs around them and before the line end.
    QTest::newRow("version 1, keys in another order, blanks around them")
        << withHead(" { \"bytes\" : \"074A8D0A1B2C\" ,\t\"subscription\":0, \"us\":501877,"
                    "\"type\":\"notification\" } \n")
        << false;
    QByteArray mailed = withHead(notification);
    // Each LF becomes CR LF; the reader must take a CR before the LF as part of the line end.
    mailed.replace("\n", "\r\n");
    QTest::newRow("line ends turned into CR LF by a mail") << mailed << false;
    QTest::newRow("escapes in strings")
        << withHead("{\"type\":\"notific\\u0061tion\",\"us\":501877,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n")
        << false;
    // A version-2 notification carries wParam and lParam; here they are 1 and 7, the values the
    // test expects.
    const QByteArray version2 = kHead2 + "{\"type\":\"notification\",\"us\":501877,"
                                         "\"subscription\":0,\"wParam\":1,\"lParam\":7,"
                                         "\"bytes\":\"074A8D0A1B2C\"}\n";
    QTest::newRow("version 2, as the writer writes it") << version2 << true;
    QTest::newRow("version 2, the parameters last")
        << kHead2 + "{\"type\":\"notification\",\"us\":501877,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2C\",\"lParam\":7,\"wParam\":1}\n"
        << true;
}

void TestRecordingFormat::readsRecording() {
    QFETCH(QByteArray, text);
    QFETCH(bool, withParameters);

    // The file name appears only in messages; the recording itself does not depend on it.
    const RecordingResult result = ParseRecording(text.toStdString(), "bench.rec");
    QVERIFY2(result.ok(), result.error.c_str());
    // Recording's operator== compares the optional too, so a version-1 read must leave parameters
    // empty, not zero.
    const std::optional<MessageParameters> parameters =
        withParameters ? std::optional(MessageParameters{.wParam = 1, .lParam = 7}) : std::nullopt;
    QVERIFY(result.recording == headRecording(parameters));
}

void TestRecordingFormat::readsVersion1File() {
    // A file as the writer of version 1 wrote it: read as it is, its notifications without
    // parameters, by the scan and by the cursor alike.
    const auto opened = RecordingFile::Open(QUORVEL_VERSION1_RECORDING);
    QVERIFY2(opened.ok(), opened.error.c_str());
    const auto &file = opened.value;
    std::vector<NotificationRecord> scanned;
    const RecordingScan scan =
        file->Scan("version-1.rec", [&](const NotificationRecord &n) { scanned.push_back(n); });
    QVERIFY2(scan.ok(), scan.error.c_str());
    // Two subscriptions and three notifications are what this file holds.
    QCOMPARE(scan.subscriptions.size(), size_t(2));
    QCOMPARE(scanned.size(), size_t(3));
    QCOMPARE(scanned[2].bytes, (std::vector<uint8_t>{0x89, 0xA9, 0x81, 0x7B, 0x8A, 0x6F}));
    for (const NotificationRecord &n : scanned)
        QVERIFY(!n.parameters);
    // Subscription 0's notifications are the first and the third.
    NotificationCursor cursor(file, scan.subscriptions[0]);
    std::vector<NotificationRecord> played;
    while (const NotificationRecord *n = cursor.next())
        played.push_back(*n);
    QVERIFY(played == (std::vector<NotificationRecord>{scanned[0], scanned[2]}));
}

void TestRecordingFormat::writtenRecordingReadsBackUnchanged() {
    // Values at the edges of what a line holds: every byte value in the captured bytes, a name
    // with a NUL and 8-bit bytes in it, the longest name, no name, the largest numbers.
    std::vector<uint8_t> everyByte(3 * 86);
    for (size_t i = 0; i < everyByte.size(); ++i)
        everyByte[i] = static_cast<uint8_t>(255 - i % 256);
    Recording recording;
    recording.cardCount = 4;
    // nameSize 5 with four name bytes leaves out the unrecorded NUL. 256 with 255 bytes is the
    // largest size the reader takes, 257 being refused. nameSize 0 has no name. The last card is a
    // failed query with the largest last error.
    recording.cards = {
        {.result = 1, .deviceId = 0xFFFFFFFF, .nameSize = 5, .name = std::string("A\0\xFF\x80", 4)},
        {.result = -7, .deviceId = 0, .nameSize = 256, .name = std::string(255, 'x')},
        {.result = 1, .deviceId = 0x0C52, .nameSize = 0},
        {.result = 0, .lastError = 0xFFFFFFFF}};
    // Both subscriptions at 0 us come before the notification at 0 us. The one at 9e12 us falls
    // after both notifications at 12 us. ppis 0 allows empty bytes and ppis 1 allows three.
    recording.subscriptions = {
        {.id = 4294967295u, .card = 3, .ppis = 86, .context = 0xFFFFFFFF, .us = 0},
        {.id = 7, .card = 0, .ppis = 0, .context = 2, .us = 0},
        {.id = 8, .card = 0, .ppis = 1, .context = 3, .us = 9'000'000'000'000}};
    // The message parameters at the ends of their ranges: any pointer-sized value.
    const MessageParameters widest{.wParam = std::numeric_limits<uint64_t>::max(),
                                   .lParam = std::numeric_limits<int64_t>::min()};
    // Two notifications share 12 us, so equal times must keep their order, not be sorted apart.
    recording.notifications = {
        {.us = 0, .subscription = 7, .bytes = {}, .parameters = MessageParameters{}},
        {.us = 12, .subscription = 4294967295u, .bytes = everyByte, .parameters = widest},
        {.us = 12,
         .subscription = 7,
         .bytes = {},
         .parameters = MessageParameters{.wParam = 2, .lParam = -1}},
        {.us = 9'000'000'000'000,
         .subscription = 8,
         .bytes = {0, 0, 0},
         .parameters =
             MessageParameters{.wParam = 3, .lParam = std::numeric_limits<int64_t>::max()}}};

    // The round trip must give back every field, including the embedded NUL in the name and the
    // extreme parameters.
    const std::string text = WriteRecording(recording);
    const RecordingResult result = ParseRecording(text, "written.rec");
    QVERIFY2(result.ok(), result.error.c_str());
    QVERIFY(result.recording == recording);

    // The line functions write what the whole-recording writer writes, line for line.
    const std::string byLines =
        HeaderLine() + CardsLine(4) + CardLine(0, recording.cards[0]) +
        CardLine(1, recording.cards[1]) + CardLine(2, recording.cards[2]) +
        CardLine(3, recording.cards[3]) + SubscriptionLine(recording.subscriptions[0]) +
        SubscriptionLine(recording.subscriptions[1]) +
        NotificationLine(recording.notifications[0]) +
        NotificationLine(12, 4294967295u, widest, everyByte) +
        NotificationLine(recording.notifications[2]) +
        SubscriptionLine(recording.subscriptions[2]) + NotificationLine(recording.notifications[3]);
    // QByteArray shows both texts when they differ, where a plain std::string check would not.
    QCOMPARE(QByteArray::fromStdString(text), QByteArray::fromStdString(byLines));
}

void TestRecordingFormat::readsWhatTheLibraryDid_data() {
    QTest::addColumn<int32_t>("cardCount");
    QTest::addColumn<int32_t>("subscribedCard");

    // A library may count cards it does not have, or grant a subscription to a card it did not
    // count; the recording keeps what it did.
    QTest::newRow("negative count, card 0 subscribed") << -1 << 0;
    QTest::newRow("subscription beyond the count") << 1 << 3;
    QTest::newRow("subscription to a negative index") << 2 << -5;
    // The count is one past kMostListedCards, and the subscribed card is one past it too.
    QTest::newRow("count above the cards listed") << kMostListedCards + 1 << kMostListedCards + 1;
}

void TestRecordingFormat::readsWhatTheLibraryDid() {
    QFETCH(int32_t, cardCount);
    QFETCH(int32_t, subscribedCard);

    Recording recording;
    recording.cardCount = cardCount;
    // ListedCardCount decides how many card lines the count calls for; each is a failed query, so
    // writer and reader must agree on that number whatever the count is.
    recording.cards.resize(static_cast<size_t>(ListedCardCount(cardCount)), {.result = 0});
    // The subscribed card is never checked against the count or the listed cards.
    recording.subscriptions = {{.id = 0, .card = subscribedCard, .ppis = 1, .context = 1}};
    recording.notifications = {{.us = 5,
                                .subscription = 0,
                                .bytes = {1, 2, 3},
                                .parameters = MessageParameters{.wParam = 1, .lParam = 1}}};

    const RecordingResult result = ParseRecording(WriteRecording(recording), "bench.rec");
    QVERIFY2(result.ok(), result.error.c_str());
    QVERIFY(result.recording == recording);
}

void TestRecordingFormat::readsCutShortRecordingUpToItsLastLine_data() {
    QTest::addColumn<QByteArray>("text");

    const QByteArray complete = withHead(
        "{\"type\":\"notification\",\"us\":501877,\"subscription\":0,\"bytes\":\"074A8D0A1B2C\"}\n"
        "{\"type\":\"notification\",\"us\":601877,\"subscription\":0,\"bytes\":\"074A8D0A1B2C\"}"
        "\n");
    QTest::newRow("killed in the middle of a line") << complete.chopped(20);
    QTest::newRow("full disk before the line end") << complete.chopped(1);
    QTest::newRow("cut after the key") << complete.chopped(60);
}

void TestRecordingFormat::readsCutShortRecordingUpToItsLastLine() {
    QFETCH(QByteArray, text);

    const RecordingResult result = ParseRecording(text.toStdString(), "bench.rec");
    QVERIFY2(result.ok(), result.error.c_str());
    QCOMPARE(QString::fromStdString(result.warning),
             "bench.rec:7: the last line has no line end: the recording is cut short; it is read "
             "up to line 6");
    // The text is version 1, so the kept notification has no parameters, as headRecording's
    // default gives.
    QVERIFY(result.recording == headRecording());
}

void TestRecordingFormat::rejectsBadRecording_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");

    const QByteArray header = "{\"format\":\"quorvel-recording\",\"version\":1}\n";
    // Taking 20 bytes off a complete notification line leaves a fragment with no line end. Its
    // last 20 bytes are appended below as a cut-short line.
    QByteArray truncated = withHead("{\"type\":\"notification\",\"us\":501877,\"subscription\":0,"
                                    "\"bytes\":\"074A8D0A1B2C\"}\n");
    truncated.chop(20);

    QTest::newRow("empty file") << QByteArray()
                                << "bench.rec:1: the file is empty, not a recording";
    // A cut before the cards are complete is an error, not a warning: no recording is there to
    // keep.
    QTest::newRow("cut short before the cards are complete")
        << header + "{\"type\":\"cards\",\"count\":2}\n{\"type\":\"card\",\"ind"
        << "bench.rec:3: the last line has no line end: the recording is cut short";
    QTest::newRow("cut short in a damaged recording")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":1,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n") +
               truncated.right(20)
        << "bench.rec:6: a notification of subscription 1, which no line before made";
    // kLongestLine spaces plus "{}" go past the limit even though the line has its line end.
    QTest::newRow("a line past the longest a recording holds")
        << header + QByteArray(static_cast<qsizetype>(kLongestLine), ' ') + "{}\n"
        << "bench.rec:2: the line is longer than 4194304 bytes, the longest a recording holds";
    // kLongestLine + 1 NUL bytes with no line end: the length limit is reported rather than the
    // missing line end.
    QTest::newRow("endless line without a line end")
        << header + QByteArray(static_cast<qsizetype>(kLongestLine) + 1, '\0')
        << "bench.rec:2: the line is longer than 4194304 bytes, the longest a recording holds";
    // ppis may be from 0 to 200000.
    QTest::newRow("more PPIs than a recording holds")
        << withHead("{\"type\":\"subscription\",\"id\":1,\"card\":0,\"ppis\":200001,"
                    "\"context\":2,\"us\":2000}\n")
        << "bench.rec:6: \"ppis\" is 200001, not from 0 to 200000";
    // Even a complete header object is cut short without its line end, and since no cards follow,
    // this is an error.
    QTest::newRow("complete object, line end missing")
        << header.chopped(1)
        << "bench.rec:1: the last line has no line end: the recording is cut short";
    QTest::newRow("not JSON")
        << QByteArray("card id=0C52\n")
        << "bench.rec:1: not JSON: a line holds one object, starting with { (column 1)";
    // The message quotes the header the current writer writes, version 2.
    QTest::newRow("another format")
        << QByteArray("{\"format\":\"wav\",\"version\":1}\n")
        << "bench.rec:1: not a recording: the first line is "
           "{\"format\":\"quorvel-recording\",\"version\":2}, not of format \"wav\"";
    QTest::newRow("no header") << QByteArray("{\"type\":\"cards\",\"count\":0}\n")
                               << "bench.rec:1: not a recording: the first line is "
                                  "{\"format\":\"quorvel-recording\",\"version\":2}";
    // Only versions 1 and 2 are taken, so both 3 and 0 are refused.
    QTest::newRow("a later version")
        << QByteArray("{\"format\":\"quorvel-recording\",\"version\":3}\n")
        << "bench.rec:1: version 3 is not known; this reader knows versions 1 to 2";
    QTest::newRow("version 0")
        << QByteArray("{\"format\":\"quorvel-recording\",\"version\":0}\n")
        << "bench.rec:1: version 0 is not known; this reader knows versions 1 to 2";
    // Version 1 kept no message parameters; in version 2 every notification has both.
    QTest::newRow("version 1 notification with an lParam")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,\"lParam\":1,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n")
        << "bench.rec:6: unknown key \"lParam\"";
    // With wParam given and lParam missing, lParam is named. With both missing, wParam is named
    // first.
    QTest::newRow("version 2 notification without its lParam")
        << kHead2 + "{\"type\":\"notification\",\"us\":2000,\"subscription\":0,\"wParam\":1,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n"
        << "bench.rec:6: the key \"lParam\" is missing";
    QTest::newRow("version 2 notification without its parameters")
        << kHead2 + "{\"type\":\"notification\",\"us\":2000,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n"
        << "bench.rec:6: the key \"wParam\" is missing";
    // wParam is unsigned 64-bit, so -1 is out of range. lParam is signed, so 2^63 is one past its
    // largest value.
    QTest::newRow("negative wParam")
        << kHead2 + "{\"type\":\"notification\",\"us\":2000,\"subscription\":0,\"wParam\":-1,"
                    "\"lParam\":1,\"bytes\":\"074A8D0A1B2C\"}\n"
        << "bench.rec:6: \"wParam\" is -1, not from 0 to 18446744073709551615";
    QTest::newRow("lParam past 64 bits")
        << kHead2 + "{\"type\":\"notification\",\"us\":2000,\"subscription\":0,\"wParam\":1,"
                    "\"lParam\":9223372036854775808,\"bytes\":\"074A8D0A1B2C\"}\n"
        << "bench.rec:6: \"lParam\" is 9223372036854775808, not from -9223372036854775808 to "
           "9223372036854775807";
    QTest::newRow("wParam as a string")
        << kHead2 + "{\"type\":\"notification\",\"us\":2000,\"subscription\":0,"
                    "\"wParam\":\"1\",\"lParam\":1,\"bytes\":\"074A8D0A1B2C\"}\n"
        << "bench.rec:6: \"wParam\" must be an integer";
    QTest::newRow("header alone")
        << header
        << "bench.rec:1: the card count ({\"type\":\"cards\",...}) is missing when the "
           "recording ends";
    QTest::newRow("fewer card lines than counted")
        << header + "{\"type\":\"cards\",\"count\":3}\n"
                    "{\"type\":\"card\",\"index\":0,\"result\":0,\"lastError\":31}\n"
        << "bench.rec:3: card 1 of the 3 counted is missing when the recording ends";
    // A subscription may come only after every counted card.
    QTest::newRow("subscription before the last card")
        << header + "{\"type\":\"cards\",\"count\":1}\n"
                    "{\"type\":\"subscription\",\"id\":0,\"card\":0,\"ppis\":1,\"context\":1,"
                    "\"us\":0}\n"
        << "bench.rec:3: card 0 of the 1 counted is missing before this line";
    QTest::newRow("cards out of order")
        << header + "{\"type\":\"cards\",\"count\":2}\n"
                    "{\"type\":\"card\",\"index\":1,\"result\":0,\"lastError\":31}\n"
        << "bench.rec:3: card 1 where card 0 is due: cards come once each, in index order";
    QTest::newRow("more card lines than counted")
        << kHead.left(kHead.indexOf("{\"type\":\"subscription\"")) +
               "{\"type\":\"card\",\"index\":2,\"result\":0,\"lastError\":31}\n"
        << "bench.rec:5: card 2 is one more than the 2 cards counted";
    QTest::newRow("name size above 256")
        << header + "{\"type\":\"cards\",\"count\":1}\n"
                    "{\"type\":\"card\",\"index\":0,\"result\":1,\"deviceId\":1,\"nameSize\":257,"
                    "\"name\":\"\"}\n"
        << "bench.rec:3: \"nameSize\" is 257, not from 0 to 256";
    // Four hex digits are 2 bytes, one short of the 3 that nameSize 4 implies.
    QTest::newRow("name shorter than its size says")
        << header + "{\"type\":\"cards\",\"count\":1}\n"
                    "{\"type\":\"card\",\"index\":0,\"result\":1,\"deviceId\":1,\"nameSize\":4,"
                    "\"name\":\"4142\"}\n"
        << "bench.rec:3: \"name\" holds 2 bytes, but a name size of 4 means 3 (the NUL is not "
           "recorded)";
    QTest::newRow("failed query without its last error")
        << header + "{\"type\":\"cards\",\"count\":1}\n"
                    "{\"type\":\"card\",\"index\":0,\"result\":0}\n"
        << "bench.rec:3: the key \"lastError\" is missing";
    QTest::newRow("bytes of odd length")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2\"}\n")
        << "bench.rec:6: \"bytes\" has an odd number of hex digits (11): two make a byte";
    // The position is the 1-based number of the bad digit, and the message shows its byte's two
    // digits. Z is digit 11 of "074A8D0A1BZC". In the lower-case row, 'a' is digit 4, shown with
    // its pair as "4a".
    QTest::newRow("bytes not hex")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1BZC\"}\n")
        << "bench.rec:6: \"bytes\" holds \"ZC\" at digit 11: bytes are upper-case hex digits 0-9 "
           "and A-F";
    QTest::newRow("bytes in lower case")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,"
                    "\"bytes\":\"074a8D0A1B2C\"}\n")
        << "bench.rec:6: \"bytes\" holds \"4a\" at digit 4: bytes are upper-case hex digits 0-9 "
           "and A-F";
    // Two PPIs need 6 bytes, and 3 are given.
    QTest::newRow("bytes of another PPI count")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,"
                    "\"bytes\":\"074A8D\"}\n")
        << "bench.rec:6: \"bytes\" holds 3 bytes, but subscription 0 has 2 PPIs: 6 bytes";
    QTest::newRow("time going backwards")
        << withHead("{\"type\":\"notification\",\"us\":1042,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n")
        << "bench.rec:6: the time goes backwards: 1042 us after 1043 us on line 5";
    // us may be from 0 to the largest signed 64-bit value.
    QTest::newRow("negative time")
        << header + "{\"type\":\"cards\",\"count\":1}\n"
                    "{\"type\":\"card\",\"index\":0,\"result\":0,\"lastError\":31}\n"
                    "{\"type\":\"subscription\",\"id\":0,\"card\":0,\"ppis\":1,\"context\":1,"
                    "\"us\":-1}\n"
        << "bench.rec:4: \"us\" is -1, not from 0 to 9223372036854775807";
    QTest::newRow("notification of an unknown subscription")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":1,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n")
        << "bench.rec:6: a notification of subscription 1, which no line before made";
    // A second subscription reusing id 0 is refused, even on another card.
    QTest::newRow("subscription id made twice")
        << withHead("{\"type\":\"subscription\",\"id\":0,\"card\":1,\"ppis\":1,\"context\":2,"
                    "\"us\":2000}\n")
        << "bench.rec:6: subscription 0 is made twice; ids name one subscription each";
    QTest::newRow("unknown type") << withHead(
                                         "{\"type\":\"unsubscription\",\"id\":0,\"us\":2000}\n")
                                  << "bench.rec:6: unknown type \"unsubscription\"";
    QTest::newRow("unknown key") << withHead(
                                        "{\"type\":\"notification\",\"us\":2000,\"subscription\":0,"
                                        "\"bytes\":\"074A8D0A1B2C\",\"note\":\"x\"}\n")
                                 << "bench.rec:6: unknown key \"note\"";
    QTest::newRow("key given twice")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"us\":3000,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n")
        << "bench.rec:6: the key \"us\" is given twice";
    // Type checks come per key: a number or an array where a string belongs gets the same message.
    QTest::newRow("number where a string belongs")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,\"bytes\":74}\n")
        << "bench.rec:6: \"bytes\" must be a string";
    // Numbers must be integers, so 2000.5 is refused; 02000 is not valid JSON at all.
    QTest::newRow("time as a fraction")
        << withHead("{\"type\":\"notification\",\"us\":2000.5,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n")
        << "bench.rec:6: \"us\" must be an integer: numbers in a recording have no fraction or "
           "exponent";
    QTest::newRow("number past 64 bits")
        << withHead("{\"type\":\"notification\",\"us\":9223372036854775808,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n")
        << "bench.rec:6: \"us\" is 9223372036854775808, not from 0 to 9223372036854775807";
    // Messages after "not JSON: " carry the parser's own words, so only that prefix is fixed.
    QTest::newRow("number with a leading zero")
        << withHead("{\"type\":\"notification\",\"us\":02000,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2C\"}\n")
        << "bench.rec:6: not JSON: ";
    QTest::newRow("a nested value")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,\"bytes\":[7]}\n")
        << "bench.rec:6: \"bytes\" must be a string";
    QTest::newRow("string not closed")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,\"bytes\":\"07}\n")
        << "bench.rec:6: not JSON: ";
    // A line is parsed where it lies, the next lines after it: they are no part of it.
    QTest::newRow("string left open, closed on the next line")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,\"bytes\":\"07\n"
                    "\"}\n")
        << "bench.rec:6: not JSON: ";
    QTest::newRow("text after the object")
        << withHead("{\"type\":\"notification\",\"us\":2000,\"subscription\":0,"
                    "\"bytes\":\"074A8D0A1B2C\"},\n")
        << "bench.rec:6: not JSON: ";
    QTest::newRow("blank line")
        << kHead + "\n"
        << "bench.rec:6: not JSON: a line holds one object, starting with { "
           "(column 1)";
    // Bytes that are not valid UTF-8 in a key make the line invalid JSON.
    QTest::newRow("8-bit bytes that are not UTF-8 in a key")
        << header + "{\"type\":\"cards\",\"count\":2,\"n\xFFte\":1}\n"
        << "bench.rec:2: not JSON: ";
    // Bytes 0x7F and above are shown in messages as \xNN escapes.
    QTest::newRow("control and 8-bit characters shown escaped")
        << withHead("{\"type\":\"\x7F\xC3\xA9\"}\n")
        << "bench.rec:6: unknown type \"\\x7F\\xC3\\xA9\"";
    // The unknown key is reported before its repetition would be.
    QTest::newRow("an unknown key given twice")
        << header + "{\"type\":\"cards\",\"count\":2,\"note\":1,\"note\":2}\n"
        << "bench.rec:2: unknown key \"note\"";
    // As many distinct keys as the longest line holds: each key is looked at a bounded number of
    // times, never against every key before it.
    QByteArray wide = "{\"type\":\"cards\",\"count\":2";
    // Keys are added until the line is within 64 bytes of kLongestLine, so the header, closing
    // brace and line end still fit. The error names only the first unknown key, k0.
    for (int key = 0; wide.size() < qsizetype(kLongestLine) - 64; ++key)
        wide += ",\"k" + QByteArray::number(key) + "\":0";
    QTest::newRow("the longest line, of distinct unknown keys")
        << header + wide + "}\n"
        << "bench.rec:2: unknown key \"k0\"";
}

void TestRecordingFormat::rejectsBadRecording() {
    QFETCH(QByteArray, text);
    QFETCH(QString, error);

    const RecordingResult result = ParseRecording(text.toStdString(), "bench.rec");
    // A message that ends at "not JSON: " is followed by the JSON parser's own words.
    if (error.endsWith("not JSON: ") && result.error.size() > size_t(error.size()))
        QCOMPARE(QString::fromStdString(result.error).left(error.size()), error);
    else
        QCOMPARE(QString::fromStdString(result.error), error);
    // Nothing of a bad recording is kept, not even the lines before the fault.
    QVERIFY(result.recording == Recording{});
}

void TestRecordingFormat::documentedKeysAreThoseOfTheCode_data() {
    QTest::addColumn<QString>("row"); // what the row of the table of lines starts with
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("rowKeys"); // every key the row may name

    // Turns each array of key names into a QStringList, reading the bytes as Latin-1.
    const auto names = [](const auto &keys) {
        QStringList list;
        for (const std::string_view key : keys)
            list << QString::fromLatin1(key.data(), qsizetype(key.size()));
        return list;
    };
    // Described and failed cards share one row of the table, so a key of either may appear in it.
    const QStringList cardKeys = names(kDescribedCardKeys) + names(kFailedCardKeys);
    QTest::newRow("header") << "| first |" << names(kHeaderKeys) << names(kHeaderKeys);
    QTest::newRow("cards") << "| second |" << names(kCardsKeys) << names(kCardsKeys);
    // Both card kinds find the same row, which starts with "| one per index".
    QTest::newRow("described card") << "| one per index" << names(kDescribedCardKeys) << cardKeys;
    QTest::newRow("failed card") << "| one per index" << names(kFailedCardKeys) << cardKeys;
    QTest::newRow("subscription") << "| then, as they happen |" << names(kSubscriptionKeys)
                                  << names(kSubscriptionKeys);
    // The prefix reaches into the row's text, since notification rows start with an empty first
    // column.
    QTest::newRow("notification") << "| | `type` = `\"notification\"`" << names(kNotificationKeys)
                                  << names(kNotificationKeys);
}

void TestRecordingFormat::documentedKeysAreThoseOfTheCode() {
    QFETCH(QString, row);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, rowKeys);

    QFile doc(QStringLiteral(QUORVEL_RECORDING_FORMAT_DOC));
    QVERIFY(doc.open(QIODevice::ReadOnly | QIODevice::Text));
    QString line;
    // Lines are read until one starts with the row's prefix. If none does, line holds the file's
    // last line and the next check fails with the prefix.
    while (!doc.atEnd() && !line.startsWith(row))
        line = QString::fromUtf8(doc.readLine());
    QVERIFY2(line.startsWith(row), qPrintable(row));
    // The keys that the row's second column names: the line's keys in their order, and no other.
    const QString column = line.section('|', 2, 2);
    QStringList documented;
    // Only backquoted names of letters count: `type` matches, while a quoted value such as
    // `"notification"` does not.
    for (const auto &match : QRegularExpression("`([A-Za-z]+)`").globalMatch(column))
        documented << match.captured(1);
    // at carries over from key to key, so each key of the code must appear no earlier than the one
    // before it, which checks their order.
    qsizetype at = 0;
    for (const QString &key : keys) {
        at = documented.indexOf(key, at);
        QVERIFY2(at >= 0, qPrintable(key + " is not in its order in:" + column));
    }
    // The reverse check: every name in the column must be a key that the row's line may hold.
    for (const QString &name : documented)
        QVERIFY2(rowKeys.contains(name), qPrintable(name + " is no key of the line"));
}

// QTEST_APPLESS_MAIN runs the tests without creating an application object.
QTEST_APPLESS_MAIN(TestRecordingFormat)

#include "tst_recording_format.moc"
