// The text of a subscription line, and how the panel identity is read back from it.

#include "conversions.h"
#include "hex_digits.h"
#include "line_text.h"

#include <QTest>

#include <climits>
#include <span>
#include <string>

using quorvel::text::HexDigit;
using namespace quorvel::subscriptions;

namespace {

// The span views the array's own storage, so it is valid only while that QByteArray lives
// unchanged.
std::span<const uint8_t> bytesOf(const QByteArray &bytes) {
    return {reinterpret_cast<const uint8_t *>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

QByteArray text(const std::string &s) {
    return QByteArray::fromStdString(s);
}

// Text the list holds, one UTF-16 unit per character, as the writers the window draws with
// leave it, read back as Latin-1 for comparison.
QByteArray text(const std::u16string &s) {
    // The rows use ASCII only, so converting to Latin-1 keeps each character as it was written.
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())).toLatin1();
}

} // namespace

class TestLineText : public QObject {
    Q_OBJECT

private slots:
    void hexDigit_data();
    void hexDigit();
    void hexDump_data();
    void hexDump();
    void subscriptionText_data();
    void subscriptionText();
    void lastCharPos_data();
    void lastCharPos();
    void contextRoundTrip_data();
    void contextRoundTrip();
    void contextFromLine_data();
    void contextFromLine();
    void contextFromLineRefused_data();
    void contextFromLineRefused();
};

void TestLineText::hexDigit_data() {
    QTest::addColumn<uint>("byte");
    QTest::addColumn<char>("digit");

    // Only the low four bits choose the digit: 0xF3 gives '3'.
    QTest::newRow("high bits ignored") << 0xF3u << '3';
    QTest::newRow("letter in upper case") << 0x0Au << 'A';
    QTest::newRow("zero") << 0x00u << '0';
    QTest::newRow("all bits") << 0xFFu << 'F';
}

void TestLineText::hexDigit() {
    QFETCH(uint, byte);
    QFETCH(char, digit);

    QCOMPARE(HexDigit(static_cast<uint8_t>(byte)), digit);
}

void TestLineText::hexDump_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("dump");

    // Each byte becomes two upper-case digits and a blank, the last byte included, so n bytes give
    // 3n characters and no bytes give none.
    QTest::newRow("no bytes") << QByteArray() << QByteArray("");
    QTest::newRow("one zero byte") << QByteArray::fromHex("00") << QByteArray("00 ");
    QTest::newRow("three bytes") << QByteArray::fromHex("1F00A5") << QByteArray("1F 00 A5 ");
    QTest::newRow("letters in upper case")
        << QByteArray::fromHex("abcdef") << QByteArray("AB CD EF ");
}

void TestLineText::hexDump() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, dump);

    // Written in place, and nothing past the dump.
    std::string narrow(static_cast<std::size_t>(dump.size()) + 1, '?');
    HexDump(narrow.data(), bytesOf(bytes));
    QCOMPARE(text(narrow), dump + '?');

    // What the window runs: the dump written over the list's text, and the check whether a dump
    // shows the bytes.
    std::u16string wide(static_cast<std::size_t>(dump.size()) + 1, u'?');
    // With no bytes this check is skipped, because after the write the same '?' text must count as
    // showing an empty dump.
    QVERIFY(bytes.isEmpty() || !ShowsHexDump(wide.data(), bytesOf(bytes)));
    // The same HexDump call takes the list's UTF-16 text as well as narrow text.
    HexDump(wide.data(), bytesOf(bytes));
    QCOMPARE(text(wide), dump + '?');
    QVERIFY(ShowsHexDump(wide.data(), bytesOf(bytes)));
}

void TestLineText::subscriptionText_data() {
    QTest::addColumn<int>("card");
    QTest::addColumn<uint>("ppiCount");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<uint>("identity");
    QTest::addColumn<QByteArray>("line");

    // The line is the signed card, a colon and blank, the hex dump with its trailing blank, the
    // PPI count in parentheses, and the identity in upper-case hex in angle brackets: card 0 with
    // 1F 00 A5 gives "0: 1F 00 A5 (1) <92A4C0>".
    QTest::newRow("one PPI") << 0 << 1u << QByteArray::fromHex("1F00A5") << 0x92A4C0u
                             << QByteArray("0: 1F 00 A5 (1) <92A4C0>");
    QTest::newRow("two PPIs") << 2 << 2u << QByteArray::fromHex("00FF107E8009") << 0x1B0F3A8u
                              << QByteArray("2: 00 FF 10 7E 80 09 (2) <1B0F3A8>");
    // With an empty dump, a single blank sits between the colon and the parenthesis.
    QTest::newRow("no PPIs") << 0 << 0u << QByteArray() << 0x93E0C8u
                             << QByteArray("0: (0) <93E0C8>");
    QTest::newRow("negative card") << -1 << 0u << QByteArray() << 0x1u << QByteArray("-1: (0) <1>");
    // The count is printed as unsigned, so 4294967295 does not come out as -1.
    QTest::newRow("count printed unsigned")
        << 3 << 4294967295u << QByteArray() << 0x10u << QByteArray("3: (4294967295) <10>");
    QTest::newRow("identity without leading zeros")
        << 1 << 0u << QByteArray() << 0xA0u << QByteArray("1: (0) <A0>");
    QTest::newRow("identity of 32 bits")
        << 1 << 0u << QByteArray() << 0xFFFFFFFFu << QByteArray("1: (0) <FFFFFFFF>");
}

void TestLineText::subscriptionText() {
    QFETCH(int, card);
    QFETCH(uint, ppiCount);
    QFETCH(QByteArray, bytes);
    QFETCH(uint, identity);
    QFETCH(QByteArray, line);

    QCOMPARE(text(SubscriptionText(card, ppiCount, bytesOf(bytes), identity)), line);

    // What the window runs: the line written whole into the list's text, sized by its frame.
    const SubscriptionTextFrame frame(card, ppiCount, identity);
    QCOMPARE(frame.lineSize(static_cast<std::size_t>(bytes.size())),
             static_cast<std::size_t>(line.size()));
    // The buffer is exactly lineSize long and filled with '?', so any place WriteSubscriptionText
    // left unwritten would show in the comparison.
    std::u16string wide(frame.lineSize(static_cast<std::size_t>(bytes.size())), u'?');
    WriteSubscriptionText(wide.data(), frame, bytesOf(bytes));
    QCOMPARE(text(wide), line);
}

void TestLineText::lastCharPos_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("position");

    // The position is the 1-based place of the last '<' among the first `limit` characters, with 0
    // when there is none: in "12<34<56" the brackets are the 3rd and 6th characters, so a limit of
    // 4 gives 3 and a limit of 6 still gives 6.
    QTest::newRow("limit past the end") << QByteArray("12<34<56") << INT_MAX << 6;
    QTest::newRow("limit hides the last") << QByteArray("12<34<56") << 4 << 3;
    QTest::newRow("limit on the char") << QByteArray("12<34<56") << 6 << 6;
    QTest::newRow("limit 0") << QByteArray("12<34<56") << 0 << 0;
    QTest::newRow("empty text") << QByteArray("") << INT_MAX << 0;
    QTest::newRow("char absent") << QByteArray("123456") << INT_MAX << 0;
    QTest::newRow("char first") << QByteArray("<123") << INT_MAX << 1;
}

void TestLineText::lastCharPos() {
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    QFETCH(int, position);

    QCOMPARE(LastCharPos('<', text.toStdString(), limit), position);
}

void TestLineText::contextRoundTrip_data() {
    QTest::addColumn<uint>("identity");

    // Identities with the top bit set must come back as the same unsigned value, not as a negative
    // one.
    QTest::newRow("1") << 0x1u;
    QTest::newRow("A0") << 0xA0u;
    QTest::newRow("7FFFFFFF") << 0x7FFFFFFFu;
    QTest::newRow("80000000") << 0x80000000u;
    QTest::newRow("FFFFFFFF") << 0xFFFFFFFFu;
}

void TestLineText::contextRoundTrip() {
    QFETCH(uint, identity);

    const QByteArray bytes = QByteArray::fromHex("1F00A5");
    QCOMPARE(ContextFromLine(SubscriptionText(0, 1, bytesOf(bytes), identity)), identity);
    // The identity is read back the same way whether or not the line carries a dump, and for a
    // negative card too.
    QCOMPARE(ContextFromLine(SubscriptionText(-1, 0, {}, identity)), identity);
}

void TestLineText::contextFromLine_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<uint>("identity");

    // ContextFromLine takes the text after the last '<', drops its last character, and reads the
    // rest as hex: "A0>" gives A0, and "1F" loses its F and gives 1.
    QTest::newRow("lower-case digits") << QByteArray("0: (0) <a0>") << 0xA0u;
    QTest::newRow("leading zeros") << QByteArray("0: (0) <000000A0>") << 0xA0u;
    QTest::newRow("last opening bracket counts") << QByteArray("0: <12> (0) <A0>") << 0xA0u;
    QTest::newRow("no bracket: all but the last char") << QByteArray("A0>") << 0xA0u;
    QTest::newRow("no bracket: last char is a digit") << QByteArray("1F") << 0x1u;
}

void TestLineText::contextFromLine() {
    QFETCH(QByteArray, line);
    QFETCH(uint, identity);

    QCOMPARE(ContextFromLine(line.toStdString()), identity);
}

void TestLineText::contextFromLineRefused_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("message");

    // Nine digits need more than 32 bits, which the hex reading refuses even though they are all
    // hex digits.
    QTest::newRow("nine significant digits")
        << QByteArray("0: (0) <1FFFFFFFF>")
        << QByteArray("'$1FFFFFFFF' is not a valid integer value");
    QTest::newRow("nothing after the bracket")
        << QByteArray("0: (0) <>") << QByteArray("'$' is not a valid integer value");
    // Both an empty line and "<>" leave nothing after the "$" mark, and "$" alone is refused.
    QTest::newRow("empty line") << QByteArray("") << QByteArray("'$' is not a valid integer value");
    QTest::newRow("not a hex digit")
        << QByteArray("0: (0) <G1>") << QByteArray("'$G1' is not a valid integer value");
}

void TestLineText::contextFromLineRefused() {
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, message);

    // The message quotes "$" and the digits, so the refusal is the conversion's own EConvertError
    // passed through unchanged.
    try {
        const uint32_t identity = ContextFromLine(line.toStdString());
        // The unexpected value is printed in hex, so it can be compared with the bracketed digits.
        QFAIL(qPrintable(QStringLiteral("read as %1").arg(identity, 0, 16)));
    } catch (const EConvertError &error) {
        QCOMPARE(QByteArray(error.what()), message);
    }
}

QTEST_APPLESS_MAIN(TestLineText)

#include "tst_line_text.moc"
