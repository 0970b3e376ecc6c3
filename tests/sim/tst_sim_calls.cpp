// The four driver functions of the simulated library as the program calls them: what they
// answer, what they refuse and with which code, and what the trace shows of them.

#include "quorvel_messages.h"
#include "sim_library.h"

#include <QFile>
#include <QTest>

#include <climits>

namespace {

constexpr uint32_t kMarker = 0xBEEF; // a last error no call sets, to see that a call left it alone

// Formats a pointer as 0x and unpadded lowercase hex, the form the expected trace lines use for
// windows and buffers.
QString hex(const void *pointer) {
    return QStringLiteral("0x%1").arg(reinterpret_cast<quintptr>(pointer), 0, 16);
}

} // namespace

// Every test function loads its own copy of the library through sim_; cleanup, which runs after
// each function and after each data row, unloads it and fails the test if the library stays
// mapped.
class TestSimCalls : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void builtInCards();
    void queryCardInfo_data();
    void queryCardInfo();
    void subscribeRefusals_data();
    void subscribeRefusals();
    void unsubscribeRefusals_data();
    void unsubscribeRefusals();
    void successLeavesLastErrorAlone();
    void unusableConfigGivesNoCards_data();
    void unusableConfigGivesNoCards();
    void traceShowsEveryCall();
    void traceEscapesBytesOfNoPrint();

private:
    SimLibrary sim_;
};

void TestSimCalls::cleanup() {
    QVERIFY2(sim_.unload(), qPrintable(sim_.error()));
}

void TestSimCalls::builtInCards() {
    // Passing no configuration gives the built-in cards, listed below in index order.
    QVERIFY2(sim_.load(std::nullopt), qPrintable(sim_.error()));

    struct Expected {
        const char *name;
        uint32_t deviceId;
        uint32_t ppis;
    };
    const Expected expected[] = {
        {"Board A", 0x0C52, 2}, {"PPI Card 2", 0x1A2B, 4}, {"Bench Rig", 0xF00D, 1}};
    QCOMPARE(sim_.getNumCards(), 3);

    RecordingReceiver window;
    // Three bytes per PPI, the ratio the other tests' buffers use, for up to five PPIs, the
    // largest count requested below.
    CaptureBuffer &buffer = sim_.buffer(3 * 5);
    for (int32_t card = 0; card < 3; ++card) {
        const Expected &e = expected[card];
        uint32_t deviceId = 0;
        uint32_t nameSize = 256;
        char name[256] = {};
        // A return of 1 means success and 0 refusal, throughout these tests.
        QCOMPARE(sim_.queryCardInfo(card, &deviceId, nullptr, &nameSize, name), 1);
        QCOMPARE(QByteArray(name), QByteArray(e.name));
        QCOMPARE(deviceId, e.deviceId);
        // The number of PPIs shows in what a subscription may ask for.
        SetLastError(kMarker);
        // One PPI more than the card has is refused, while exactly its count is accepted, so this
        // pair pins down the PPI count.
        QCOMPARE(sim_.subscribe(card, window.hwnd(), AM_GotIRQ, 0, e.ppis + 1, buffer.data()), 0);
        QCOMPARE(GetLastError(), 87u);
        QCOMPARE(sim_.subscribe(card, window.hwnd(), AM_GotIRQ, 0, e.ppis, buffer.data()), 1);
        // Ending each subscription before the next card leaves nothing running for cleanup.
        QCOMPARE(sim_.unsubscribe(card, window.hwnd()), 1);
    }
}

void TestSimCalls::queryCardInfo_data() {
    QTest::addColumn<int32_t>("card");
    QTest::addColumn<uint32_t>("capacity");
    QTest::addColumn<QString>("nullArgument");
    QTest::addColumn<int32_t>("result");
    QTest::addColumn<uint32_t>("error");
    QTest::addColumn<uint32_t>("deviceId");
    QTest::addColumn<uint32_t>("nameSize");
    QTest::addColumn<QByteArray>("written"); // the start of the name buffer, NUL included

    const QByteArray longName(300, 'L');
    const QByteArray none;
    // The deviceId and nameSize columns are what a success writes back; nameSize counts the NUL,
    // so "Board A" gives 8.
    QTest::newRow("name") << 0 << 256u << "" << 1 << kMarker << 0x0C52u << 8u
                          << QByteArray("Board A", 8);
    QTest::newRow("empty name: just the NUL")
        << 1 << 256u << "" << 1 << kMarker << 0x1u << 1u << QByteArray("", 1);
    // A card without a name key writes nothing and reports 0, unlike an empty name, which writes
    // the NUL and reports 1.
    QTest::newRow("no name: size 0 and nothing written")
        << 2 << 256u << "" << 1 << kMarker << 0xF00Du << 0u << none;
    // The 300-byte name is cut to 255 bytes plus a NUL, and the reported size is the capacity, not
    // the full length.
    QTest::newRow("long name clipped to the capacity")
        << 3 << 256u << "" << 1 << kMarker << 0x3u << 256u << QByteArray(255, 'L').append('\0');
    // Capacity 5 holds four name bytes and the NUL, and 5 comes back as the size.
    QTest::newRow("capacity shorter than the name")
        << 0 << 5u << "" << 1 << kMarker << 0x0C52u << 5u << QByteArray("Boar", 5);
    QTest::newRow("capacity of one: only the NUL")
        << 0 << 1u << "" << 1 << kMarker << 0x0C52u << 1u << QByteArray("", 1);
    QTest::newRow("capacity zero: nothing written")
        << 0 << 0u << "" << 1 << kMarker << 0x0C52u << 0u << none;
    // The card configured with query=fail refuses with its own code.
    QTest::newRow("query=fail") << 4 << 256u << "" << 0 << 31u << 0u << 0u << none;
    // Index 5 of five cards, -1 and INT32_MIN all give the same code.
    QTest::newRow("index past the last card") << 5 << 256u << "" << 0 << 55u << 0u << 0u << none;
    QTest::newRow("negative index") << -1 << 256u << "" << 0 << 55u << 0u << 0u << none;
    QTest::newRow("most negative index") << INT32_MIN << 256u << "" << 0 << 55u << 0u << 0u << none;
    // A null deviceId, nameSize or name pointer is refused with one code, and nothing is written.
    QTest::newRow("no deviceId") << 0 << 256u << "deviceId" << 0 << 87u << 0u << 0u << none;
    QTest::newRow("no nameSize") << 0 << 256u << "nameSize" << 0 << 87u << 0u << 0u << none;
    QTest::newRow("no name buffer") << 0 << 256u << "name" << 0 << 87u << 0u << 0u << none;
}

void TestSimCalls::queryCardInfo() {
    QFETCH(int32_t, card);
    QFETCH(uint32_t, capacity);
    QFETCH(QString, nullArgument);
    QFETCH(int32_t, result);
    QFETCH(uint32_t, error);
    QFETCH(uint32_t, deviceId);
    QFETCH(uint32_t, nameSize);
    QFETCH(QByteArray, written);

    // Five cards, one per naming case: a name, an empty name, no name key, a name longer than any
    // capacity, and a query that fails.
    const QByteArray config = "card name=\"Board A\" id=0C52 ppis=2\n"
                              "card name=\"\" id=1\n"
                              "card id=F00D\n"
                              "card name=\"" +
                              QByteArray(300, 'L') +
                              "\" id=3\n"
                              "card name=\"Board B\" id=4 query=fail\n";
    QVERIFY2(sim_.load(config), qPrintable(sim_.error()));
    QCOMPARE(sim_.getNumCards(), 5);

    // Every byte the call may not write holds a fill it would not write.
    const uint32_t untouchedId = 0xDEADBEEF;
    // A refusal must leave the id and the size at these starting values, checked below.
    uint32_t gotId = untouchedId;
    // nameSize goes in as the buffer's capacity and comes back as the size written.
    uint32_t gotSize = capacity;
    // 300 bytes, more than any capacity, so a write past the stated capacity would show in the
    // tail comparison.
    QByteArray name(300, '~');
    SetLastError(kMarker);
    const int32_t got = sim_.queryCardInfo(card, nullArgument == "deviceId" ? nullptr : &gotId,
                                           nullptr, nullArgument == "nameSize" ? nullptr : &gotSize,
                                           nullArgument == "name" ? nullptr : name.data());
    QCOMPARE(got, result);
    QCOMPARE(GetLastError(), error);
    QCOMPARE(gotId, result ? deviceId : untouchedId);
    QCOMPARE(gotSize, result ? nameSize : capacity);
    // For the row with capacity 5 this expects "Boar" and a NUL, followed by 295 untouched '~'
    // bytes.
    QCOMPARE(name.left(written.size()), written);
    QCOMPARE(name.mid(written.size()), QByteArray(300 - written.size(), '~'));
}

void TestSimCalls::subscribeRefusals_data() {
    QTest::addColumn<int32_t>("card");
    QTest::addColumn<QString>("window"); // live, zero, destroyed, made-up
    QTest::addColumn<uint32_t>("ppiCount");
    QTest::addColumn<bool>("withBuffer");
    QTest::addColumn<bool>("subscribedBefore");
    QTest::addColumn<uint32_t>("error");

    QTest::newRow("negative card") << -1 << "live" << 1u << true << false << 55u;
    QTest::newRow("card past the last") << 4 << "live" << 1u << true << false << 55u;
    QTest::newRow("zero window") << 0 << "zero" << 1u << true << false << 1400u;
    QTest::newRow("destroyed window") << 0 << "destroyed" << 1u << true << false << 1400u;
    QTest::newRow("made-up handle") << 0 << "made-up" << 1u << true << false << 1400u;
    QTest::newRow("more PPIs than the card has") << 0 << "live" << 3u << true << false << 87u;
    QTest::newRow("no buffer for the PPIs") << 0 << "live" << 1u << false << false << 87u;
    QTest::newRow("window subscribed already") << 0 << "live" << 2u << true << true << 183u;
    QTest::newRow("configured refusal") << 1 << "live" << 1u << true << false << 5u;
    QTest::newRow("configured refusal with code 0") << 2 << "live" << 1u << true << false << 0u;
    QTest::newRow("configured refusal with the largest code")
        << 3 << "live" << 1u << true << false << 4294967295u;
}

void TestSimCalls::subscribeRefusals() {
    QFETCH(int32_t, card);
    QFETCH(QString, window);
    QFETCH(uint32_t, ppiCount);
    QFETCH(bool, withBuffer);
    QFETCH(bool, subscribedBefore);
    QFETCH(uint32_t, error);

    // Card 0 posts every 20 ms so that an earlier subscription can be seen; the other three refuse
    // every subscribe with their configured code, including 0 and the largest 32-bit value.
    QVERIFY2(sim_.load("card id=1 ppis=2 period_ms=20\n"
                       "card id=2 subscribe_error=5\n"
                       "card id=3 subscribe_error=0\n"
                       "card id=4 subscribe_error=4294967295\n"),
             qPrintable(sim_.error()));
    RecordingReceiver live;
    HWND handle = nullptr;
    if (window == "live")
        handle = live.hwnd();
    else if (window == "destroyed")
        handle = DestroyedWindow();
    else if (window == "made-up")
        handle = reinterpret_cast<HWND>(uintptr_t{0x7FFF0001});
    // Six bytes hold the two PPIs that the one successful subscribe here asks for.
    CaptureBuffer &buffer = sim_.buffer(6);
    // The earlier subscription uses context 7 and the refused one 8, so the wParam of later
    // messages shows which of the two is live.
    if (subscribedBefore)
        QCOMPARE(sim_.subscribe(card, handle, AM_GotIRQ, 7, 2, buffer.data()), 1);

    SetLastError(kMarker);
    QCOMPARE(
        sim_.subscribe(card, handle, AM_GotIRQ, 8, ppiCount, withBuffer ? buffer.data() : nullptr),
        0);
    QCOMPARE(GetLastError(), error);

    // A refusal leaves nothing subscribed, and leaves an earlier subscription as it was.
    if (card >= 0 && card < sim_.getNumCards()) {
        if (subscribedBefore) {
            // QTRY_VERIFY spins the event loop until a message arrives or the timeout passes.
            QTRY_VERIFY(!live.messages.isEmpty());
            QCOMPARE(live.messages.first().wParam, uintptr_t{7});
            QCOMPARE(sim_.unsubscribe(card, handle), 1);
        }
        // Once any earlier subscription has ended, the refused one must have left nothing to
        // unsubscribe.
        QCOMPARE(sim_.unsubscribe(card, handle), 0);
        QCOMPARE(GetLastError(), 1168u);
    }
}

void TestSimCalls::unsubscribeRefusals_data() {
    QTest::addColumn<int32_t>("card");
    QTest::addColumn<QString>("before"); // nothing, other window, subscribed, ended
    QTest::addColumn<uint32_t>("error");

    QTest::newRow("negative card") << -1 << "nothing" << 55u;
    QTest::newRow("card past the last") << 3 << "nothing" << 55u;
    QTest::newRow("never subscribed") << 0 << "nothing" << 1168u;
    QTest::newRow("only another window subscribed") << 0 << "other window" << 1168u;
    QTest::newRow("ended already") << 0 << "ended" << 1168u;
    QTest::newRow("configured refusal") << 1 << "subscribed" << 1234u;
    QTest::newRow("configured refusal with code 0") << 2 << "subscribed" << 0u;
}

void TestSimCalls::unsubscribeRefusals() {
    QFETCH(int32_t, card);
    QFETCH(QString, before);
    QFETCH(uint32_t, error);

    // Cards 1 and 2 refuse every unsubscribe, with 1234 and with 0; the 20 ms period makes a
    // running subscription visible quickly.
    QVERIFY2(sim_.load("card id=1 ppis=1 period_ms=20\n"
                       "card id=2 ppis=1 period_ms=20 unsubscribe_error=1234\n"
                       "card id=3 ppis=1 period_ms=20 unsubscribe_error=0\n"),
             qPrintable(sim_.error()));
    CaptureBuffer &buffer = sim_.buffer(3);
    RecordingReceiver window;
    RecordingReceiver other;
    const HWND handle = window.hwnd();
    // Each row prepares one case: another window subscribed, this window subscribed, or this
    // window subscribed and then ended.
    if (before == "other window")
        QCOMPARE(sim_.subscribe(card, other.hwnd(), AM_GotIRQ, 0, 1, buffer.data()), 1);
    if (before == "subscribed" || before == "ended")
        QCOMPARE(sim_.subscribe(card, handle, AM_GotIRQ, 0, 1, buffer.data()), 1);
    if (before == "ended")
        QCOMPARE(sim_.unsubscribe(card, handle), 1);

    SetLastError(kMarker);
    QCOMPARE(sim_.unsubscribe(card, handle), 0);
    QCOMPARE(GetLastError(), error);

    if (before == "subscribed") {
        // A refused unsubscribe leaves the subscription running; unloading ends it.
        const auto seen = window.messages.size();
        // The message count must still grow after the refusal, so the card keeps posting to this
        // window.
        QTRY_VERIFY(window.messages.size() > seen);
    }
}

void TestSimCalls::successLeavesLastErrorAlone() {
    QVERIFY2(sim_.load("card name=A id=1 ppis=1 period_ms=20\n"), qPrintable(sim_.error()));
    RecordingReceiver window;
    CaptureBuffer &buffer = sim_.buffer(3);
    uint32_t deviceId = 0;
    uint32_t nameSize = 256;
    char name[256] = {};

    // Set once, before the four successful calls, the marker must survive all of them.
    SetLastError(kMarker);
    QCOMPARE(sim_.getNumCards(), 1);
    QCOMPARE(sim_.queryCardInfo(0, &deviceId, nullptr, &nameSize, name), 1);
    QCOMPARE(sim_.subscribe(0, window.hwnd(), AM_GotIRQ, 0, 1, buffer.data()), 1);
    // Waiting for a message makes the subscription deliver at least once before it ends.
    QTRY_VERIFY(!window.messages.isEmpty());
    QCOMPARE(sim_.unsubscribe(0, window.hwnd()), 1);
    QCOMPARE(GetLastError(), kMarker);
}

void TestSimCalls::unusableConfigGivesNoCards_data() {
    QTest::addColumn<QString>("file"); // in the test's directory; "." is the directory itself
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("report");

    QTest::newRow("unknown key") << "cards.conf" << QByteArray("card id=1\ncard colour=red\n")
                                 << "\": line 2: unknown key \"colour\"; no cards offered";
    QTest::newRow("missing file") << "missing.conf" << QByteArray()
                                  << "\" cannot be read: No such file or directory; no cards";
    QTest::newRow("a directory, not a file")
        << "." << QByteArray() << "\" cannot be read: Is a directory; no cards offered";
}

void TestSimCalls::unusableConfigGivesNoCards() {
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, report);

    // "." stands for the temporary directory itself, so the library is pointed at a directory.
    const QString path = file == "." ? sim_.directory() : sim_.directory() + '/' + file;
    // Rows with content are written as cards.conf; the others point the variable at a path where
    // no file is written.
    if (!content.isEmpty()) {
        QVERIFY2(sim_.load(content), qPrintable(sim_.error()));
    } else {
        QVERIFY2(sim_.loadWithConfigPath(path), qPrintable(sim_.error()));
    }

    // The capture starts after loading and must see the report during GetNumCards, so the
    // configuration is read at the library's first call rather than at load.
    StderrCapture capture(sim_.directory() + "/stderr.txt");
    QCOMPARE(sim_.getNumCards(), 0);
    const QString reported = QString::fromLocal8Bit(capture.finish());
    // One line that says which variable and file, and what is wrong with it.
    QCOMPARE(reported.count('\n'), 1);
    QVERIFY2(reported.endsWith('\n'), qPrintable(reported));
    // The path is quoted and the report follows the closing quote, as in QUORVEL_SIM_CONFIG
    // "<directory>/missing.conf" cannot be read: No such file or directory; no cards.
    QVERIFY2(reported.contains("QUORVEL_SIM_CONFIG \"" + path + report), qPrintable(reported));

    RecordingReceiver window;
    CaptureBuffer &buffer = sim_.buffer(3);
    uint32_t deviceId = 0;
    uint32_t nameSize = 256;
    char name[256] = {};
    // With no cards, index 0 is out of range for both calls, so both give the out-of-range code of
    // the rows above.
    QCOMPARE(sim_.queryCardInfo(0, &deviceId, nullptr, &nameSize, name), 0);
    QCOMPARE(GetLastError(), 55u);
    QCOMPARE(sim_.subscribe(0, window.hwnd(), AM_GotIRQ, 0, 1, buffer.data()), 0);
    QCOMPARE(GetLastError(), 55u);
}

void TestSimCalls::traceShowsEveryCall() {
    const QString tracePath = sim_.directory() + "/trace.txt";
    {
        // An earlier line in the file shows that the library starts the trace afresh at load; left
        // in place, it would break the comparison below.
        QFile stale(tracePath);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("a line of an earlier run\n");
    }
    // The escaped quotes make the name Board "A", which the trace must show escaped again; card 1
    // fails its query and card 2 has no name.
    QVERIFY2(sim_.load("card name=\"Board \\\"A\\\"\" id=0C52 ppis=2 period_ms=1000\n"
                       "card id=F00D query=fail\n"
                       "card id=2\n",
                       tracePath),
             qPrintable(sim_.error()));
    RecordingReceiver window;
    const HWND handle = window.hwnd();
    CaptureBuffer &buffer = sim_.buffer(6);
    uint32_t deviceId = 0;
    uint32_t nameSize = 256;
    char name[256] = {};

    // A known last error of 0 makes the error= field predictable from the first call on.
    SetLastError(0);
    sim_.getNumCards();
    sim_.queryCardInfo(0, &deviceId, nullptr, &nameSize, name);
    // The first query wrote 10 into nameSize, so the second gets 256 again.
    nameSize = 256;
    sim_.queryCardInfo(1, &deviceId, nullptr, &nameSize, name);
    // The failed query left nameSize at 256, so this call needs no reset.
    sim_.queryCardInfo(2, &deviceId, nullptr, &nameSize, name);
    // A null nameSize is refused, and the trace shows it as null.
    sim_.queryCardInfo(0, &deviceId, nullptr, nullptr, name);
    sim_.subscribe(0, handle, AM_GotIRQ, 0x2A, 2, buffer.data());
    sim_.unsubscribe(0, handle);
    // The first unsubscribe ended the subscription, so this one is refused, the only failing
    // unsubscribe in the trace.
    sim_.unsubscribe(0, handle);

    // Read while the library is still loaded: each line is in the file as soon as the call ends.
    QFile trace(tracePath);
    QVERIFY(trace.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLatin1(trace.readAll()).split('\n');
    const QString window0 = hex(handle);
    // The error shown is the caller's last error after the call; a success leaves it as it was.
    const QStringList expected = {
        "GetNumCards() = 3 error=0",
        "QueryCardInfo(card=0, nameSize=256) = 1 error=0 deviceId=0C52 nameSize=10 "
        "name=\"Board \\\"A\\\"\"",
        "QueryCardInfo(card=1, nameSize=256) = 0 error=31",
        "QueryCardInfo(card=2, nameSize=256) = 1 error=31 deviceId=0002 nameSize=0",
        "QueryCardInfo(card=0, nameSize=null) = 0 error=87",
        "IRQMsgSubscribeData(card=0, window=" + window0 + ", message=1177, context=0x2a, " +
            "ppiCount=2, data=" + hex(buffer.data()) + ") = 1 error=87",
        "IRQMsgUnsubscribe(card=0, window=" + window0 + ") = 1 error=87",
        "IRQMsgUnsubscribe(card=0, window=" + window0 + ") = 0 error=1168",
        "",
    };
    // The error field carries over: card 2's successful query still shows 31 from card 1's
    // failure, and the subscribe and first unsubscribe show 87 from the null-nameSize refusal. The
    // final empty string is what split yields after the last newline, so every line, the last
    // included, ends with one.
    QCOMPARE(lines, expected);
}

// A name's bytes that print as nothing, a tab and one above ASCII, show as \xNN in the trace.
void TestSimCalls::traceEscapesBytesOfNoPrint() {
    const QString tracePath = sim_.directory() + "/trace.txt";
    // The quoted name holds a literal tab and the byte 0xE9, which the trace must show as \x09 and
    // \xE9; the size stays 10, the nine raw bytes plus the NUL.
    QVERIFY2(sim_.load("card name=\"Tab\there\xE9\" id=1\n", tracePath), qPrintable(sim_.error()));
    uint32_t deviceId = 0;
    uint32_t nameSize = 256;
    char name[256] = {};
    // The query succeeds, so the trace shows this starting value as error=0.
    SetLastError(0);
    sim_.queryCardInfo(0, &deviceId, nullptr, &nameSize, name);

    QFile trace(tracePath);
    QVERIFY(trace.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLatin1(trace.readAll()).split('\n');
    QCOMPARE(lines, (QStringList{"QueryCardInfo(card=0, nameSize=256) = 1 error=0 deviceId=0001 "
                                 "nameSize=10 name=\"Tab\\x09here\\xE9\"",
                                 ""}));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, whose event loop the QTRY_ macros
// spin while they wait for posted messages.
QTEST_GUILESS_MAIN(TestSimCalls)

#include "tst_sim_calls.moc"
