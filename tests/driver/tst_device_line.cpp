// The line of one card in the device list, made from the outcome of its query, and that line as it
// is shown, with its escapes: pure functions, plain values in and out.

#include "card_listing.h"
#include "escapes.h"

#include <QTest>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

using quorvel::kCardNameCapacity;
using quorvel::driver::DeviceLine;
using quorvel::text::VisibleText;

namespace {

// The view borrows the code units of `text` without copying them, so it is valid only while the
// string behind `text` lives. In this file that string is always a local QString that outlives the
// call.
std::u16string_view utf16(QStringView text) {
    return {text.utf16(), static_cast<std::size_t>(text.size())};
}

// The bytes that `shown` stands for, its escapes read as C reads them in a string; none when it
// holds an escape that is not one of those.
std::optional<std::string> readBack(std::string_view shown) {
    // Each even index holds an escape letter and the next index holds the byte it stands for. For
    // example, find('t') gives 4, and kNamed[5] is a tab. A match at an odd index means a raw
    // control byte followed the backslash, so the branch below rejects it.
    static constexpr std::string_view kNamed = "a\ab\bt\tn\nv\vf\fr\r\\\\";
    std::string bytes;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            bytes += shown[i];
        } else if (i + 3 < shown.size() && shown[i + 1] == 'x') {
            bool read = false;
            // The two characters after "\x" are read in base 16. If they are not hex, `read` stays
            // false.
            const int code = QByteArray(shown.data() + i + 2, 2).toInt(&read, 16);
            if (!read)
                return std::nullopt;
            bytes += static_cast<char>(code);
            // This skips 'x' and both digits; the loop's own ++i steps past the last of them.
            i += 3;
        } else if (const std::size_t named =
                       i + 1 < shown.size() ? kNamed.find(shown[i + 1]) : std::string_view::npos;
                   named != std::string_view::npos && named % 2 == 0) {
            bytes += kNamed[named + 1];
            i += 1;
        } else {
            // This rejects a trailing lone backslash and any escape letter outside kNamed.
            return std::nullopt;
        }
    }
    return bytes;
}

} // namespace

class TestDeviceLine : public QObject {
    Q_OBJECT

private slots:
    void deviceLine_data();
    void deviceLine();
    void visibleText_data();
    void visibleText();
    void visibleUtf16Text_data();
    void visibleUtf16Text();
    void everyShortTextShowsApart();
};

void TestDeviceLine::deviceLine_data() {
    QTest::addColumn<int>("card");
    QTest::addColumn<int>("result");
    QTest::addColumn<uint>("deviceId");
    QTest::addColumn<uint>("nameSize");
    QTest::addColumn<QByteArray>("name"); // the start of the buffer; the rest holds zeros
    QTest::addColumn<QByteArray>("expected");

    // A result of 0 means the query failed, and the line then shows neither a name nor an id.
    QTest::newRow("failed query") << 1 << 0 << 0u << 0u << QByteArray() << QByteArray("[1] ???");
    QTest::newRow("no name, id padded to four digits")
        << 2 << 1 << 0x1Au << 0u << QByteArray("Ignored") << QByteArray("[2] ?\?\?(001A)");
    QTest::newRow("size counts the terminating zero")
        << 4 << 1 << 0xC52u << 8u << QByteArray("Board A\0", 8) << QByteArray("[4] Board A(0C52)");
    QTest::newRow("size shorter than the text cuts it")
        << 4 << 1 << 0xC52u << 4u << QByteArray("Board A") << QByteArray("[4] Boa(0C52)");
    // A size of 6 spans "AB\0CD" plus the buffer's zero, so the line keeps the inner zero. The
    // expected length of 15 is given explicitly because the literal would otherwise end at that
    // zero.
    QTest::newRow("size reads on past an embedded zero")
        << 0 << 1 << 1u << 6u << QByteArray("AB\0CD", 5) << QByteArray("[0] AB\0CD(0001)", 15);
    QTest::newRow("index in decimal, id beyond four digits")
        << 12 << 1 << 0x12345u << 2u << QByteArray("X\0", 2) << QByteArray("[12] X(12345)");
    QTest::newRow("id in upper case")
        << 0 << 1 << 0xABCDEFu << 2u << QByteArray("X") << QByteArray("[0] X(ABCDEF)");
    QTest::newRow("largest id") << 5 << 1 << 0xFFFFFFFFu << 2u << QByteArray("X")
                                << QByteArray("[5] X(FFFFFFFF)");
}

void TestDeviceLine::deviceLine() {
    QFETCH(int, card);
    QFETCH(int, result);
    QFETCH(uint, deviceId);
    QFETCH(uint, nameSize);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, expected);

    // Zero-initialising the buffer provides the zeros that the `name` column leaves for the rest.
    // Every row's name must fit within kCardNameCapacity.
    char buffer[kCardNameCapacity] = {};
    std::memcpy(buffer, name.constData(), static_cast<std::size_t>(name.size()));
    const std::string line = DeviceLine(card, result, deviceId, nameSize, buffer);
    QCOMPARE(QByteArray::fromStdString(line), expected);
}

void TestDeviceLine::visibleText_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain name, as it is")
        << QByteArray("[0] Board A(0C52)") << QByteArray("[0] Board A(0C52)");
    QTest::newRow("tab") << QByteArray("a\tb") << QByteArray("a\\tb");
    QTest::newRow("backslash and t, unlike a tab") << QByteArray("a\\tb") << QByteArray("a\\\\tb");
    QTest::newRow("backslash and x01, unlike 01") << QByteArray("\\x01") << QByteArray("\\\\x01");
    QTest::newRow("control characters without a name")
        << QByteArray("\x01\x1F\x7F\x80\x9F") << QByteArray("\\x01\\x1F\\x7F\\x80\\x9F");
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("a\\x00b");
    QTest::newRow("Latin-1 letters, as they are")
        << QByteArray("Caf\xE9 \xA0\xFF") << QByteArray("Caf\xE9 \xA0\xFF");
}

void TestDeviceLine::visibleText() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(VisibleText(text.toStdString())), shown);
    // Latin-1 text in UTF-16 shows alike.
    const QString wide = QString::fromLatin1(text);
    // This runs the same row through the UTF-16 overload. Widening each byte to one code unit must
    // give the same escapes.
    QCOMPARE(QString::fromStdU16String(VisibleText(utf16(wide))), QString::fromLatin1(shown));
}

void TestDeviceLine::visibleUtf16Text_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("beyond Latin-1, as it is")
        << QStringLiteral("Ω € 日本") << QStringLiteral("Ω € 日本");
    // Their low bytes are a line feed, a tab and a backslash.
    QTest::newRow("low byte of an escaped character, as it is")
        << QStringView(u"\u010A\u0109\u015C").toString()
        << QStringView(u"\u010A\u0109\u015C").toString();
    // U+0085 is a C1 control, so it shows as a hex escape, while the Ω characters around it stay
    // as they are.
    QTest::newRow("control characters among them")
        << QStringView(u"Ω\tΩ\u0085").toString() << QStringView(u"Ω\\tΩ\\x85").toString();
    QTest::newRow("NUL inside") << QStringView(u"a\0Ω", 3).toString()
                                << QStringView(u"a\\x00Ω").toString();
}

void TestDeviceLine::visibleUtf16Text() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdU16String(VisibleText(utf16(text))), shown);
}

void TestDeviceLine::everyShortTextShowsApart() {
    // Every text of up to two bytes shows in characters a font draws, and its escapes read back
    // to it alone: no two names look alike.
    for (int length = 0; length <= 2; ++length) {
        // The loop covers 1, 256 and 65536 texts for lengths 0, 1 and 2.
        for (int value = 0; value < (1 << (8 * length)); ++value) {
            std::string text;
            for (int i = 0; i < length; ++i)
                text += static_cast<char>((value >> (8 * i)) & 0xFF);
            const std::string shown = VisibleText(text);
            for (const char c : shown) {
                const auto code = static_cast<unsigned char>(c);
                // The test fails on the C0 controls, on DEL and on 0x80–0x9F. Bytes from 0xA0
                // upward are printable Latin-1.
                if ((code < 0x20 || code >= 0x7F) && code < 0xA0)
                    QFAIL(qPrintable(QStringLiteral("%1 shows the character %2")
                                         .arg(QByteArray::fromStdString(text).toHex())
                                         .arg(code, 2, 16)));
            }
            // A nullopt never equals a string, so a malformed escape fails here as well as a wrong
            // decoding.
            if (readBack(shown) != text)
                QFAIL(qPrintable(
                    QStringLiteral("%1 shows as %2, which reads back otherwise")
                        .arg(QByteArray::fromStdString(text).toHex(), QString::fromLatin1(shown))));
        }
    }
}

// This runs the tests under a QCoreApplication, since none of them needs a GUI.
QTEST_GUILESS_MAIN(TestDeviceLine)

#include "tst_device_line.moc"
