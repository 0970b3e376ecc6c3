// The simulated library playing a recording: the recorded cards as the calls report them, each
// subscription's notifications with their bytes, once or looping, and bad recordings refused.

#include "quorvel_messages.h"
#include "recording_text.h"
#include "sim_library.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>

using quorvel::ListedCardCount;
using namespace quorvel::recording;

Q_DECLARE_METATYPE(Recording)

namespace {

constexpr uint8_t kFill = 0xEE;
constexpr uint32_t kMarker = 0xBEEF; // a last error no call sets

QByteArray bytesOf(const std::vector<uint8_t> &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// The number the library that made the recordings below gave its first notification: not 1, so
// that a replay that posts its own count instead of the recorded one shows.
constexpr int64_t kFirstRecordedLParam = 41;

// A recording of one card with one subscription of `ppis` PPIs, notified at these times (in
// milliseconds since it was made) with bytes that differ from notification to notification,
// numbered from kFirstRecordedLParam on.
Recording oneCard(uint32_t ppis, std::initializer_list<int64_t> ms, int64_t usPerMs = 1000) {
    Recording recording;
    recording.cardCount = 1;
    recording.cards = {{.result = 1, .deviceId = 0x0C52, .nameSize = 4, .name = "Rig"}};
    recording.subscriptions = {{.id = 3, .card = 0, .ppis = ppis, .context = 1, .us = 500}};
    uint8_t value = 0x10;
    for (const int64_t at : ms) {
        NotificationRecord notification{
            .us = 500 + at * usPerMs,
            .subscription = 3,
            .parameters = MessageParameters{.wParam = 1,
                                            .lParam = kFirstRecordedLParam +
                                                      int64_t(recording.notifications.size())}};
        for (uint32_t i = 0; i < 3 * ppis; ++i)
            notification.bytes.push_back(value++);
        recording.notifications.push_back(notification);
    }
    return recording;
}

// Whether each byte of `shown` is the byte at its place in one of `written`. A buffer read as a
// notification arrives may already hold, wholly or in part, the bytes of the ones after it: how
// far the library got depends on how busy the machine is, which bytes it wrote does not.
bool madeOf(const QByteArray &shown, const QList<QByteArray> &written) {
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (std::none_of(written.begin(), written.end(), [&](const QByteArray &bytes) {
                return i < bytes.size() && bytes[i] == shown[i];
            }))
            return false;
    }
    return true;
}

constexpr uint32_t kDrained = 0x8FFF; // posted by the test itself

// Ends the subscription and waits for every notification it posted: the library posts nothing
// after its unsubscribe returns, so a message posted then arrives after all of them. The buffer
// then keeps the bytes of the last one.
void endAndDrain(SimLibrary &sim, int32_t card, RecordingReceiver &window) {
    QCOMPARE(sim.unsubscribe(card, window.hwnd()), 1);
    QVERIFY(PostMessageA(window.hwnd(), kDrained, 0, 0) != 0);
    QTRY_VERIFY(!window.messages.isEmpty() && window.messages.last().message == kDrained);
    window.messages.removeLast();
}

// After endAndDrain, for a subscription that plays `recorded` (of oneCard) round after round:
// the notifications numbered without a gap from the recorded first number on, round after round,
// every read made of recorded bytes, and the buffer left with the bytes of the last one posted,
// which its number places in the rounds.
void checkPlayedInTurn(const RecordingReceiver &window, CaptureBuffer &buffer,
                       const QList<QByteArray> &recorded) {
    QVERIFY(!window.messages.isEmpty());
    for (qsizetype i = 0; i < window.messages.size(); ++i) {
        QCOMPARE(window.messages[i].lParam, intptr_t(kFirstRecordedLParam + i));
        QVERIFY2(madeOf(window.messages[i].bytes, recorded),
                 window.messages[i].bytes.toHex().constData());
    }
    const auto last = static_cast<qsizetype>(window.messages.last().lParam);
    QCOMPARE(buffer.read(), recorded[(last - kFirstRecordedLParam) % recorded.size()]);
}

} // namespace

class TestSimReplay : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void reportsRecordedCards_data();
    void reportsRecordedCards();
    void playsRecordedBytes_data();
    void playsRecordedBytes();
    void onceOrLooping_data();
    void onceOrLooping();
    void subscriptionsTakeRecordedOnesInTurn();
    void playsSubscriptionsToCardsNotCounted_data();
    void playsSubscriptionsToCardsNotCounted();
    void postsRecordedNumbers_data();
    void postsRecordedNumbers();
    void cutShortRecordingPlaysUpToItsLastLine();
    void configurationNamesTheRecording();
    void unusableReplayGivesNoCards_data();
    void unusableReplayGivesNoCards();

private:
    bool replay(const Recording &recording, const QByteArray &mode = {},
                const QByteArray &speed = {});

    SimLibrary sim_;
};

void TestSimReplay::cleanup() {
    QVERIFY2(sim_.unload(), qPrintable(sim_.error()));
}

bool TestSimReplay::replay(const Recording &recording, const QByteArray &mode,
                           const QByteArray &speed) {
    const QString path = sim_.writeFile(QStringLiteral("bench.rec"),
                                        QByteArray::fromStdString(WriteRecording(recording)));
    return !path.isEmpty() && sim_.loadReplay(path, mode, speed);
}

void TestSimReplay::reportsRecordedCards_data() {
    QTest::addColumn<Recording>("recording");
    QTest::addColumn<int32_t>("card");
    QTest::addColumn<int32_t>("result");
    QTest::addColumn<uint32_t>("error"); // the last error after the call
    QTest::addColumn<uint32_t>("deviceId");
    QTest::addColumn<uint32_t>("nameSize");
    QTest::addColumn<QByteArray>("written"); // the name buffer's first bytes after the call

    Recording bench;
    bench.cardCount = 4;
    bench.cards = {
        {.result = 1, .deviceId = 0xC0FFEE12, .nameSize = 6, .name = std::string("Rig\0\xFF", 5)},
        {.result = -7, .deviceId = 0x1A2B, .nameSize = 0},
        {.result = 0, .lastError = 1234},
        {.result = 1, .deviceId = 1, .nameSize = 256, .name = std::string(255, 'N')}};
    const QByteArray untouched(4, char(kFill));
    QTest::newRow("name bytes as recorded, a NUL and an 8-bit byte among them")
        << bench << 0 << 1 << kMarker << 0xC0FFEE12u << 6u
        << QByteArray("Rig\0\xFF\0", 6) + untouched;
    QTest::newRow("a success other than 1, without a name")
        << bench << 1 << -7 << kMarker << 0x1A2Bu << 0u << untouched;
    QTest::newRow("a failed query with its recorded code")
        << bench << 2 << 0 << 1234u << 0u << 256u << untouched;
    QTest::newRow("the longest name")
        << bench << 3 << 1 << kMarker << 1u << 256u << QByteArray(255, 'N') + '\0';
    QTest::newRow("an index past the recorded cards")
        << bench << 4 << 0 << 55u << 0u << 256u << untouched;

    Recording none;
    none.cardCount = -1;
    QTest::newRow("a count below 0 as recorded")
        << none << 0 << 0 << 55u << 0u << 256u << untouched;
}

void TestSimReplay::reportsRecordedCards() {
    QFETCH(Recording, recording);
    QFETCH(int32_t, card);
    QFETCH(int32_t, result);
    QFETCH(uint32_t, error);
    QFETCH(uint32_t, deviceId);
    QFETCH(uint32_t, nameSize);
    QFETCH(QByteArray, written);

    QVERIFY2(replay(recording), qPrintable(sim_.error()));
    QCOMPARE(sim_.getNumCards(), recording.cardCount);
    uint32_t gotId = 0;
    uint32_t gotSize = 256;
    char name[256 + 4];
    std::fill(std::begin(name), std::end(name), char(kFill));
    SetLastError(kMarker);
    QCOMPARE(sim_.queryCardInfo(card, &gotId, nullptr, &gotSize, name), result);
    QCOMPARE(GetLastError(), error);
    QCOMPARE(gotId, deviceId);
    QCOMPARE(gotSize, nameSize);
    QCOMPARE(QByteArray(name, written.size()), written);
}

void TestSimReplay::playsRecordedBytes_data() {
    QTest::addColumn<uint32_t>("ppis"); // of the live subscription; the recorded one has 2
    QTest::addColumn<qsizetype>("recordedBytes");

    QTest::newRow("as many PPIs as recorded") << 2u << qsizetype{6};
    QTest::newRow("fewer PPIs: the first recorded bytes") << 1u << qsizetype{3};
    QTest::newRow("more PPIs: zeros after the recorded bytes") << 3u << qsizetype{6};
    QTest::newRow("no PPIs: notified all the same") << 0u << qsizetype{0};
}

void TestSimReplay::playsRecordedBytes() {
    QFETCH(uint32_t, ppis);
    QFETCH(qsizetype, recordedBytes);

    const Recording recording = oneCard(2, {50, 250, 450});
    QVERIFY2(replay(recording), qPrintable(sim_.error()));
    const qsizetype size = 3 * qsizetype{ppis};
    CaptureBuffer &buffer = sim_.buffer(size_t(size) + 4, kFill);
    RecordingReceiver window(&buffer);
    QCOMPARE(sim_.subscribe(0, window.hwnd(), 0x8123, 0xC0FFEE, ppis, buffer.data()), 1);

    // What the buffer holds once each notification is written.
    QList<QByteArray> written;
    for (const NotificationRecord &notification : recording.notifications)
        written << bytesOf(notification.bytes).left(recordedBytes) +
                       QByteArray(size - recordedBytes, '\0') + QByteArray(4, char(kFill));

    QTRY_COMPARE(window.messages.size(), 3);
    endAndDrain(sim_, 0, window);
    QCOMPARE(window.messages.size(), 3);
    for (qsizetype i = 0; i < 3; ++i) {
        const auto &got = window.messages[i];
        QCOMPARE(got.message, 0x8123u);
        QCOMPARE(got.wParam, uintptr_t{0xC0FFEE});
        QCOMPARE(got.lParam, intptr_t(kFirstRecordedLParam + i));
        QVERIFY2(madeOf(got.bytes, written.mid(i)), got.bytes.toHex().constData());
    }
    QCOMPARE(buffer.read(), written.last());
}

void TestSimReplay::onceOrLooping_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("speed");
    QTest::addColumn<int64_t>("usPerMs"); // how long a millisecond of the test is in the recording
    QTest::addColumn<bool>("loops");

    QTest::newRow("once without a setting")
        << QByteArray() << QByteArray() << int64_t{1000} << false;
    QTest::newRow("once") << QByteArray("once") << QByteArray() << int64_t{1000} << false;
    QTest::newRow("looping") << QByteArray("loop") << QByteArray() << int64_t{1000} << true;
    // A recording of minutes, played in a fraction of a second.
    QTest::newRow("a thousand times as fast")
        << QByteArray("loop") << QByteArray("1000") << int64_t{1'000'000} << true;
}

void TestSimReplay::onceOrLooping() {
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, speed);
    QFETCH(int64_t, usPerMs);
    QFETCH(bool, loops);

    // Card 0 plays two notifications, card 1 only one, after them: played once, no third comes
    // to card 0 by then.
    Recording recording = oneCard(1, {400, 800}, usPerMs);
    recording.cardCount = 2;
    recording.cards.push_back({.result = 0, .lastError = 31});
    recording.subscriptions.push_back({.id = 9, .card = 1, .ppis = 1, .context = 2, .us = 500});
    recording.notifications.push_back(
        {.us = 500 + 1400 * usPerMs, .subscription = 9, .bytes = {1, 2, 3}});
    QVERIFY2(replay(recording, mode, speed), qPrintable(sim_.error()));

    CaptureBuffer &buffer = sim_.buffer(3, kFill);
    CaptureBuffer &clockBuffer = sim_.buffer(3, kFill);
    RecordingReceiver window(&buffer);
    RecordingReceiver clock;
    QCOMPARE(sim_.subscribe(0, window.hwnd(), AM_GotIRQ, 1, 1, buffer.data()), 1);
    QCOMPARE(sim_.subscribe(1, clock.hwnd(), AM_GotIRQ, 2, 1, clockBuffer.data()), 1);

    QTRY_VERIFY_WITH_TIMEOUT(!clock.messages.isEmpty() && window.messages.size() >= (loops ? 3 : 2),
                             10000);
    endAndDrain(sim_, 0, window);
    endAndDrain(sim_, 1, clock);
    if (!loops)
        QCOMPARE(window.messages.size(), 2);
    // Each round plays the recording from its start again.
    checkPlayedInTurn(
        window, buffer,
        {bytesOf(recording.notifications[0].bytes), bytesOf(recording.notifications[1].bytes)});
    QCOMPARE(clockBuffer.read(), QByteArray("\1\2\3"));
}

void TestSimReplay::subscriptionsTakeRecordedOnesInTurn() {
    // Two subscriptions to card 0 were recorded, with bytes of their own.
    Recording recording = oneCard(1, {});
    recording.subscriptions = {{.id = 1, .card = 0, .ppis = 1, .context = 1, .us = 0},
                               {.id = 2, .card = 0, .ppis = 1, .context = 2, .us = 0}};
    recording.notifications = {{.us = 20'000, .subscription = 1, .bytes = {0xA1, 0xA2, 0xA3}},
                               {.us = 20'000, .subscription = 2, .bytes = {0xB1, 0xB2, 0xB3}}};
    QVERIFY2(replay(recording), qPrintable(sim_.error()));

    CaptureBuffer &firstBuffer = sim_.buffer(3, kFill);
    CaptureBuffer &secondBuffer = sim_.buffer(3, kFill);
    CaptureBuffer &thirdBuffer = sim_.buffer(3, kFill);
    RecordingReceiver first(&firstBuffer);
    RecordingReceiver second(&secondBuffer);
    RecordingReceiver third(&thirdBuffer);
    QCOMPARE(sim_.subscribe(0, first.hwnd(), AM_GotIRQ, 1, 1, firstBuffer.data()), 1);
    QCOMPARE(sim_.subscribe(0, second.hwnd(), AM_GotIRQ, 2, 1, secondBuffer.data()), 1);
    QTRY_VERIFY(!first.messages.isEmpty() && !second.messages.isEmpty());
    // The third subscription, made after the first ended, plays the first recorded one again.
    QCOMPARE(sim_.unsubscribe(0, first.hwnd()), 1);
    QCOMPARE(sim_.subscribe(0, third.hwnd(), AM_GotIRQ, 3, 1, thirdBuffer.data()), 1);
    QTRY_VERIFY(!third.messages.isEmpty());

    QCOMPARE(first.messages.first().bytes, QByteArray("\xA1\xA2\xA3"));
    QCOMPARE(second.messages.first().bytes, QByteArray("\xB1\xB2\xB3"));
    QCOMPARE(third.messages.first().bytes, QByteArray("\xA1\xA2\xA3"));
    QCOMPARE(sim_.unsubscribe(0, second.hwnd()), 1);
    QCOMPARE(sim_.unsubscribe(0, third.hwnd()), 1);
}

void TestSimReplay::playsSubscriptionsToCardsNotCounted_data() {
    QTest::addColumn<int32_t>("cardCount");
    QTest::addColumn<int32_t>("card");

    QTest::newRow("a count below 0, card 0 working") << -1 << 0;
    QTest::newRow("a card past the count") << 1 << 3;
}

void TestSimReplay::playsSubscriptionsToCardsNotCounted() {
    QFETCH(int32_t, cardCount);
    QFETCH(int32_t, card);

    Recording recording = oneCard(1, {20});
    recording.cardCount = cardCount;
    recording.cards.resize(static_cast<size_t>(ListedCardCount(cardCount)));
    recording.subscriptions[0].card = card;
    QVERIFY2(replay(recording), qPrintable(sim_.error()));

    QCOMPARE(sim_.getNumCards(), cardCount);
    uint32_t deviceId = 0;
    uint32_t nameSize = 256;
    char name[256] = {};
    QCOMPARE(sim_.queryCardInfo(card, &deviceId, nullptr, &nameSize, name), 0);
    QCOMPARE(GetLastError(), 55u);
    CaptureBuffer &buffer = sim_.buffer(3, kFill);
    RecordingReceiver window(&buffer);
    QCOMPARE(sim_.subscribe(card, window.hwnd(), AM_GotIRQ, 1, 1, buffer.data()), 1);
    QTRY_COMPARE(window.messages.size(), 1);
    QCOMPARE(window.messages[0].bytes, bytesOf(recording.notifications[0].bytes));
    QCOMPARE(sim_.unsubscribe(card, window.hwnd()), 1);
}

void TestSimReplay::postsRecordedNumbers_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<qint64>>("lParams"); // posted, in order

    // The library recorded numbered its interrupts and missed one before the third.
    Recording skipping = oneCard(1, {20, 40, 60});
    skipping.notifications[2].parameters->lParam = kFirstRecordedLParam + 3;
    const QByteArray text = QByteArray::fromStdString(WriteRecording(skipping));
    QTest::newRow("version 2: the recorded numbers, the skip kept")
        << text << QList<qint64>{41, 42, 44};
    // The same session as version 1 wrote it, without the parameters: the replay counts.
    QString version1 = QString::fromLatin1(text);
    version1.replace("\"version\":2", "\"version\":1");
    version1.remove(QRegularExpression("\"wParam\":\\d+,\"lParam\":\\d+,"));
    QTest::newRow("version 1: counted from 1") << version1.toLatin1() << QList<qint64>{1, 2, 3};
}

void TestSimReplay::postsRecordedNumbers() {
    QFETCH(QByteArray, text);
    QFETCH(QList<qint64>, lParams);

    const QString path = sim_.writeFile(QStringLiteral("bench.rec"), text);
    QVERIFY2(!path.isEmpty() && sim_.loadReplay(path), qPrintable(sim_.error()));
    CaptureBuffer &buffer = sim_.buffer(3, kFill);
    RecordingReceiver window(&buffer);
    QCOMPARE(sim_.subscribe(0, window.hwnd(), AM_GotIRQ, 0x77, 1, buffer.data()), 1);
    QTRY_COMPARE(window.messages.size(), lParams.size());
    endAndDrain(sim_, 0, window);
    QList<qint64> posted;
    for (const auto &message : window.messages) {
        posted << qint64(message.lParam);
        // The context is the subscriber's, not the recorded one.
        QCOMPARE(message.wParam, uintptr_t{0x77});
    }
    QCOMPARE(posted, lParams);
}

void TestSimReplay::cutShortRecordingPlaysUpToItsLastLine() {
    // A watch killed while it wrote its third notification.
    const Recording recording = oneCard(1, {20, 40, 60});
    const QByteArray text = QByteArray::fromStdString(WriteRecording(recording)).chopped(5);
    const QString path = sim_.writeFile(QStringLiteral("bench.rec"), text);
    QVERIFY2(!path.isEmpty() && sim_.loadReplay(path, "loop", {}), qPrintable(sim_.error()));

    StderrCapture capture(sim_.directory() + "/stderr.txt");
    QCOMPARE(sim_.getNumCards(), 1);
    QCOMPARE(QString::fromLocal8Bit(capture.finish()),
             "libMIRDAX (simulated): replay: " + path +
                 ":7: the last line has no line end: the recording is cut short; it is read up "
                 "to line 6\n");
    CaptureBuffer &buffer = sim_.buffer(3, kFill);
    RecordingReceiver window(&buffer);
    QCOMPARE(sim_.subscribe(0, window.hwnd(), AM_GotIRQ, 1, 1, buffer.data()), 1);
    // Looping, the two complete notifications come again and again, never the cut one.
    QTRY_VERIFY(window.messages.size() >= 5);
    endAndDrain(sim_, 0, window);
    checkPlayedInTurn(
        window, buffer,
        {bytesOf(recording.notifications[0].bytes), bytesOf(recording.notifications[1].bytes)});
}

void TestSimReplay::configurationNamesTheRecording() {
    // Beside the configuration file, named from it without a folder.
    QVERIFY(!sim_.writeFile(QStringLiteral("bench.rec"),
                            QByteArray::fromStdString(WriteRecording(oneCard(1, {200, 400}))))
                 .isEmpty());
    QVERIFY2(sim_.load("# the rig's fault\nreplay file=bench.rec mode=loop speed=2\n"),
             qPrintable(sim_.error()));
    QCOMPARE(sim_.getNumCards(), 1);
    CaptureBuffer &buffer = sim_.buffer(3, kFill);
    RecordingReceiver window(&buffer);
    QCOMPARE(sim_.subscribe(0, window.hwnd(), AM_GotIRQ, 1, 1, buffer.data()), 1);
    // More than the two recorded: the replay loops.
    QTRY_VERIFY(window.messages.size() > 2);
    endAndDrain(sim_, 0, window);
    checkPlayedInTurn(window, buffer, {QByteArray("\x10\x11\x12"), QByteArray("\x13\x14\x15")});
}

void TestSimReplay::unusableReplayGivesNoCards_data() {
    QTest::addColumn<QByteArray>("recording"); // written to bench.rec; empty: `file`
    QTest::addColumn<QString>("file"); // in the test's folder as DIR; a name ending in .fifo: a
                                       // FIFO without a writer
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("speed");
    QTest::addColumn<QString>("report"); // after "libMIRDAX (simulated): ", with the test's folder
                                         // as DIR

    const QByteArray good = QByteArray::fromStdString(WriteRecording(oneCard(1, {10})));
    QByteArray oddBytes = good;
    oddBytes.replace("\"bytes\":\"101112\"", "\"bytes\":\"10111\"");
    QTest::newRow("bytes of odd length")
        << oddBytes << QString() << QByteArray() << QByteArray()
        << "replay: DIR/bench.rec:5: \"bytes\" has an odd number of hex digits (5): two make a "
           "byte; no cards offered";
    const QByteArray cards = good.left(good.indexOf("{\"type\":\"subscription\""));
    QTest::newRow("cut short among the cards")
        << cards.chopped(5) << QString() << QByteArray() << QByteArray()
        << "replay: DIR/bench.rec:3: the last line has no line end: the recording is cut short; "
           "no cards offered";
    // Each key is looked at a bounded number of times, never against every key before it.
    QByteArray wide = good.left(good.indexOf('\n') + 1) + "{\"type\":\"cards\",\"count\":1";
    for (int key = 0; wide.size() < qsizetype(quorvel::recording::kLongestLine) - 64; ++key)
        wide += ",\"k" + QByteArray::number(key) + "\":0";
    QTest::newRow("a line of 4 MiB of distinct unknown keys")
        << wide + "}\n"
        << QString() << QByteArray() << QByteArray()
        << "replay: DIR/bench.rec:2: unknown key \"k0\"; no cards offered";
    QTest::newRow("no such file") << QByteArray() << "DIR/missing.rec" << QByteArray()
                                  << QByteArray()
                                  << "replay: \"DIR/missing.rec\" cannot be read: No such file or "
                                     "directory; no cards offered";
    // Inputs that never end, or never begin, are refused at once.
    QTest::newRow("endless zeros") << QByteArray() << "/dev/zero" << QByteArray() << QByteArray()
                                   << "replay: \"/dev/zero\" cannot be read: not a regular file; "
                                      "no cards offered";
    QTest::newRow("FIFO without a writer")
        << QByteArray() << "DIR/bench.fifo" << QByteArray() << QByteArray()
        << "replay: \"DIR/bench.fifo\" cannot be read: not a regular file; no cards offered";
    QTest::newRow("unknown mode")
        << good << QString() << QByteArray("twice") << QByteArray()
        << "QUORVEL_SIM_REPLAY_MODE: mode: \"once\" or \"loop\", not \"twice\"; no cards offered";
    QTest::newRow("speed of 0")
        << good << QString() << QByteArray() << QByteArray("0")
        << "QUORVEL_SIM_REPLAY_SPEED: speed: \"0\" is not a number from 0.001 to 1000; no cards "
           "offered";
}

void TestSimReplay::unusableReplayGivesNoCards() {
    QFETCH(QByteArray, recording);
    QFETCH(QString, file);
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, speed);
    QFETCH(QString, report);

    const QString path = recording.isEmpty()
                             ? QString(file).replace("DIR", sim_.directory())
                             : sim_.writeFile(QStringLiteral("bench.rec"), recording);
    QVERIFY2(!path.isEmpty(), qPrintable(sim_.error()));
    if (path.endsWith(".fifo"))
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    QVERIFY2(sim_.loadReplay(path, mode, speed), qPrintable(sim_.error()));

    StderrCapture capture(sim_.directory() + "/stderr.txt");
    QCOMPARE(sim_.getNumCards(), 0);
    QCOMPARE(QString::fromLocal8Bit(capture.finish()),
             "libMIRDAX (simulated): " + QString(report).replace("DIR", sim_.directory()) + '\n');

    RecordingReceiver window;
    CaptureBuffer &buffer = sim_.buffer(3);
    QCOMPARE(sim_.subscribe(0, window.hwnd(), AM_GotIRQ, 0, 1, buffer.data()), 0);
    QCOMPARE(GetLastError(), 55u);
}

QTEST_GUILESS_MAIN(TestSimReplay)

#include "tst_sim_replay.moc"
