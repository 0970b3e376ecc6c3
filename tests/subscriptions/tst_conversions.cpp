// How the PPI box text is read as a number, and how it is refused.

#include "conversions.h"

#include <QTest>

#include <climits>
#include <string>

using quorvel::subscriptions::EConvertError;
using quorvel::subscriptions::TextToInt32;

class TestConversions : public QObject {
    Q_OBJECT

private slots:
    // Each accepted row gives text and the int32 that TextToInt32 must return; each refused row
    // gives only text, since every refusal carries the same message built from that text.
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
};

void TestConversions::accepted_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("value");

    QTest::newRow("leading blank") << QByteArray(" 2") << 2;
    // The prefixes "$", "0x", "x" and "X" each mark hexadecimal digits, which may be upper- or
    // lower-case.
    QTest::newRow("dollar hex") << QByteArray("$10") << 16;
    QTest::newRow("0x hex") << QByteArray("0x1F") << 31;
    QTest::newRow("x hex, lower-case digits") << QByteArray("x1f") << 31;
    QTest::newRow("X hex") << QByteArray("X1F") << 31;
    QTest::newRow("plus sign") << QByteArray("+5") << 5;
    QTest::newRow("minus zero") << QByteArray("-0") << 0;
    QTest::newRow("smallest decimal") << QByteArray("-2147483648") << INT_MIN;
    QTest::newRow("largest decimal") << QByteArray("2147483647") << INT_MAX;
    // Eight hex digits fill all 32 bits and are read as that bit pattern, so "$FFFFFFFF" is -1 and
    // "$80000000" is INT_MIN, where decimal text stops at the signed limits.
    QTest::newRow("hex of 32 bits is a bit pattern") << QByteArray("$FFFFFFFF") << -1;
    QTest::newRow("hex top bit alone") << QByteArray("$80000000") << INT_MIN;
}

void TestConversions::accepted() {
    QFETCH(QByteArray, text);
    QFETCH(int, value);

    QCOMPARE(TextToInt32(text.toStdString()), value);
}

void TestConversions::refused_data() {
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("trailing blank") << QByteArray("2 ");
    // Decimal text is refused one past either signed limit, while hex text is refused only at a
    // 33rd bit.
    QTest::newRow("one past the largest") << QByteArray("2147483648");
    QTest::newRow("one below the smallest") << QByteArray("-2147483649");
    QTest::newRow("hex of 33 bits") << QByteArray("$100000000");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("blanks only") << QByteArray("  ");
    QTest::newRow("dollar without digits") << QByteArray("$");
    QTest::newRow("0x without digits") << QByteArray("0x");
    QTest::newRow("sign without digits") << QByteArray("+");
    // A sign is taken only before decimal digits.
    QTest::newRow("sign before hex") << QByteArray("-$5");
    QTest::newRow("letters") << QByteArray("abc");
}

void TestConversions::refused() {
    QFETCH(QByteArray, text);

    // Any value returned fails the row and prints what the text was read as; only EConvertError is
    // caught here.
    try {
        const int32_t value = TextToInt32(text.toStdString());
        QFAIL(qPrintable(QStringLiteral("read as %1").arg(value)));
    } catch (const EConvertError &error) {
        // The message quotes the text exactly as typed, blanks included.
        QCOMPARE(QByteArray(error.what()), "'" + text + "' is not a valid integer value");
    }
}

QTEST_APPLESS_MAIN(TestConversions)

#include "tst_conversions.moc"
