// The probe's one percentile rule, nearest rank, as every figure of the probe gives it.
#include "percentile.h"

#include <QTest>

using quorvel::probe::Percentile;

class ProbePercentileTest : public QObject {
    Q_OBJECT

private slots:
    // Each row traces nearest rank: rank = ceil(percent/100 × n), counted from 1. For {10, 30} at
    // 50, ceil(1.0) = 1 gives 10. For {1, 2, 3, 4} at 51, ceil(2.04) = 3 gives 3. For ten values
    // at 99, ceil(9.9) = 10 gives 10. Percent 0 must give the smallest.
    void nearestRank_data() {
        QTest::addColumn<QList<int>>("ascending");
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("expected");
        QTest::newRow("median of two gaps: the lower, never their mean")
            << QList<int>{10, 30} << 50 << 10;
        QTest::newRow("median of three: the middle") << QList<int>{1, 2, 3} << 50 << 2;
        QTest::newRow("median of four: the second") << QList<int>{1, 2, 3, 4} << 50 << 2;
        QTest::newRow("just above half takes the next") << QList<int>{1, 2, 3, 4} << 51 << 3;
        QTest::newRow("p99 of 100 values") << [] {
            QList<int> values;
            for (int i = 1; i <= 100; ++i)
                values.push_back(i);
            return values;
        }() << 99 << 99;
        QTest::newRow("p99 of 10 values: the largest")
            << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10} << 99 << 10;
        QTest::newRow("one value, any percent") << QList<int>{7} << 1 << 7;
        QTest::newRow("0: the smallest") << QList<int>{4, 5, 6} << 0 << 4;
        QTest::newRow("100: the largest") << QList<int>{4, 5, 6} << 100 << 6;
    }
    void nearestRank() {
        QFETCH(QList<int>, ascending);
        QFETCH(int, percent);
        QFETCH(int, expected);
        const std::vector<int> values(ascending.begin(), ascending.end());
        QCOMPARE(Percentile(values, percent), expected);
        // The streamed figures count each value instead of keeping it: the same rule.
        std::map<int, uint64_t> counts;
        for (const int value : values)
            ++counts[value];
        // The counted form takes the total count and the percent in millionths. For example, 50
        // becomes 500000. Both forms must return the same value.
        QCOMPARE(Percentile(counts, values.size(), uint64_t(percent) * 10000), expected);
    }
};

QTEST_GUILESS_MAIN(ProbePercentileTest)
#include "tst_probe_percentile.moc"
