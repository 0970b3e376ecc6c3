// The line of one card in the device list, made from the outcome of its query: a pure function,
// plain values in and out.

#include "card_listing.h"

#include <QTest>

#include <cstring>

using quorvel::driver::DeviceLine;
using quorvel::driver::kCardNameCapacity;

class TestDeviceLine : public QObject {
    Q_OBJECT

private slots:
    void deviceLine_data();
    void deviceLine();
};

void TestDeviceLine::deviceLine_data() {
    QTest::addColumn<int>("card");
    QTest::addColumn<int>("result");
    QTest::addColumn<uint>("deviceId");
    QTest::addColumn<uint>("nameSize");
    QTest::addColumn<QByteArray>("name"); // the start of the buffer; the rest holds zeros
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("failed query") << 1 << 0 << 0u << 0u << QByteArray() << QByteArray("[1] ???");
    QTest::newRow("no name, id padded to four digits")
        << 2 << 1 << 0x1Au << 0u << QByteArray("Ignored") << QByteArray("[2] ?\?\?(001A)");
    QTest::newRow("size counts the terminating zero")
        << 4 << 1 << 0xC52u << 8u << QByteArray("Board A\0", 8) << QByteArray("[4] Board A(0C52)");
    QTest::newRow("size shorter than the text cuts it")
        << 4 << 1 << 0xC52u << 4u << QByteArray("Board A") << QByteArray("[4] Boa(0C52)");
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

    char buffer[kCardNameCapacity] = {};
    std::memcpy(buffer, name.constData(), static_cast<std::size_t>(name.size()));
    const std::string line = DeviceLine(card, result, deviceId, nameSize, buffer);
    QCOMPARE(QByteArray::fromStdString(line), expected);
}

QTEST_GUILESS_MAIN(TestDeviceLine)

#include "tst_device_line.moc"
