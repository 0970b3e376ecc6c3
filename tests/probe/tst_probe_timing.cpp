// quorvel-probe report: the timing picture of a recording, as an SVG file that an SVG parser and
// renderer take, holding the marks that the recording's times imply, and as an HTML page.
#include "probe_process.h"
#include "recording.h"
#include "recording_text.h"
#include "timing_figures.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <unistd.h>

namespace {

namespace rec = quorvel::recording;

// Subscription 0: 101 notifications, 98 gaps of 10 ms and then 2 of 50 ms, so the median gap is
// 10 ms and the 99th percentile 50 ms; 100 gaps in 1.08 s are 92.6 per second; their lParam
// numbers them from 1, none missed. Subscription 1: a single notification, no gap.
rec::Recording fixture() {
    rec::Recording recording;
    recording.cardCount = 2;
    recording.cards = {{.result = 1, .deviceId = 0x0C52, .nameSize = 8, .name = "Board A"},
                       {.result = 0, .lastError = 31}};
    recording.subscriptions = {{.id = 0, .card = 0, .ppis = 2, .context = 0x1A, .us = 0},
                               {.id = 1, .card = 0, .ppis = 1, .context = 0x1B, .us = 5}};
    int64_t us = 1000;
    for (int i = 0; i < 101; ++i) {
        recording.notifications.push_back(
            {us, 0, std::vector<uint8_t>(6, uint8_t(i)), rec::MessageParameters{0x1A, i + 1}});
        if (i == 50)
            recording.notifications.push_back(
                {us, 1, std::vector<uint8_t>(3, 0xAB), rec::MessageParameters{0x1B, 1}});
        us += i < 98 ? 10000 : 50000;
    }
    return recording;
}

// Plants `missed` missed interrupts in subscription 0 of the fixture before its notification
// `at`: the numbers from there on skip them.
void plantMissed(rec::Recording &recording, int at, int64_t missed) {
    int seen = 0;
    for (rec::NotificationRecord &n : recording.notifications) {
        if (n.subscription == 0 && seen++ >= at)
            n.parameters->lParam += missed;
    }
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const std::string &text) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size()))
        return {};
    return file.fileName();
}

// The texts of an SVG document, in order; empty with `error` set when it does not parse.
QStringList svgTexts(const QByteArray &svg, QString &error) {
    QXmlStreamReader xml(svg);
    QStringList texts;
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("svg")) {
        error = "the root is not <svg>";
        return {};
    }
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("text"))
            texts << xml.readElementText().trimmed();
    }
    if (xml.hasError()) {
        error = xml.errorString();
        return {};
    }
    return texts;
}

// The columns of rows `top` to `bottom` that hold a pixel of `color` (a dashed line has gaps).
QList<int> columnsOf(const QImage &image, int top, int bottom, QRgb color) {
    QList<int> columns;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = top; y <= bottom; ++y) {
            if ((image.pixel(x, y) & 0xFFFFFF) == (color & 0xFFFFFF)) {
                columns << x;
                break;
            }
        }
    }
    return columns;
}

// The columns of row `y` from `left` on that are dark.
int darkColumns(const QImage &image, int y, int left) {
    int count = 0;
    for (int x = left; x < image.width(); ++x)
        count += qGray(image.pixel(x, y)) < 128;
    return count;
}

// The <title> of an SVG document; empty with `error` set when it does not parse.
QString svgTitle(const QByteArray &svg, QString &error) {
    QXmlStreamReader xml(svg);
    QString title;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement &&
            xml.name() == QLatin1String("title") && title.isEmpty())
            title = xml.readElementText();
    }
    if (xml.hasError())
        error = xml.errorString();
    return title;
}

// Chromium, from QUORVEL_CHROMIUM or the path; empty when there is none.
QString chromium() {
    const QString set = qEnvironmentVariable("QUORVEL_CHROMIUM");
    if (!set.isEmpty())
        return set;
    for (const char *name : {"chromium", "chromium-browser"}) {
        const QString found = QStandardPaths::findExecutable(QLatin1String(name));
        if (!found.isEmpty())
            return found;
    }
    return {};
}

// The page as headless Chromium has it once loaded, its scripts run; empty with `error` set
// when Chromium does not give it.
QString loadedPage(const QString &browser, const QString &page, QString &error) {
    QTemporaryDir profile;
    QStringList arguments{"--headless",
                          "--disable-gpu",
                          "--disable-quic",
                          "--no-first-run",
                          "--disable-background-networking",
                          "--disable-component-update",
                          "--disable-sync",
                          "--user-data-dir=" + profile.path()};
    // Chromium refuses to start as root with its sandbox; users are not root.
    if (geteuid() == 0)
        arguments << "--no-sandbox";
    arguments << "--dump-dom" << QUrl::fromLocalFile(page).toString();
    QProcess process;
    process.start(browser, arguments);
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        error = QString::fromUtf8(process.readAllStandardError());
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

constexpr QRgb kMedianColor = 0x1565C0;
constexpr QRgb kP99Color = 0xC62828;
constexpr QRgb kStallColor = 0xE65100;
constexpr QRgb kLaneStall = 0xF8C9A6;
// The layout: plots from x 170 to 1160; the lanes below the title, then the panels.
constexpr double kPlotLeft = 170, kPlotWidth = 990;
constexpr int kLanesTop = 44 + 32;
constexpr int panelTop(int lanes) {
    return kLanesTop + lanes * 26 + 44;
}

// The picture as Qt's SVG renderer draws it.
QImage rendered(const QByteArray &svg) {
    QSvgRenderer renderer(svg);
    QImage image(renderer.viewBox().size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

} // namespace

class ProbeTimingTest : public QObject {
    Q_OBJECT

private slots:
    // Missed interrupts from the notifications' lParam: counted where it numbers them, and
    // said to be unknown where it does not.
    void missedInterruptsFromTheNumbers_data() {
        QTest::addColumn<QList<qint64>>("lParams"); // -1: the notification came without one
        QTest::addColumn<bool>("numbered");
        QTest::addColumn<int>("missed");
        QTest::addColumn<qint64>("firstMissedUs");
        QTest::newRow("counting on, none missed") << QList<qint64>{1, 2, 3, 4} << true << 0 << 0ll;
        QTest::newRow("two gaps in the count, the first before the third notification")
            << QList<qint64>{7, 8, 10, 11, 15} << true << 4 << 2000ll;
        QTest::newRow("the same number again: no count")
            << QList<qint64>{1, 2, 2, 5} << false << 0 << 0ll;
        QTest::newRow("a context, not a count") << QList<qint64>{0, 0, 0} << false << 0 << 0ll;
        QTest::newRow("one notification without its lParam")
            << QList<qint64>{1, -1, 3} << false << 0 << 0ll;
    }
    void missedInterruptsFromTheNumbers() {
        QFETCH(QList<qint64>, lParams);
        QFETCH(bool, numbered);
        QFETCH(int, missed);
        QFETCH(qint64, firstMissedUs);
        quorvel::probe::GapStream stream;
        for (qsizetype i = 0; i < lParams.size(); ++i)
            stream.add(1000 * i,
                       lParams[i] < 0 ? std::nullopt : std::optional<int64_t>(lParams[i]));
        const quorvel::probe::TimingFigures figures = stream.figures();
        QCOMPARE(figures.numbered, numbered);
        QCOMPARE(figures.missed, uint64_t(missed));
        QCOMPARE(figures.firstMissedUs, firstMissedUs);
    }

    // The drift compares the ordinary gaps of the run's two ends, so a period that grows shows
    // and a stall among them does not count.
    void driftComparesTheEndsOfTheRun_data() {
        QTest::addColumn<int>("gaps");
        QTest::addColumn<int>("lastPeriodUs"); // the first half's is 1000 µs
        QTest::addColumn<bool>("stall");
        QTest::addColumn<double>("driftPpm");
        QTest::newRow("steady, with a stall among the last gaps") << 5000 << 1000 << true << 0.0;
        QTest::newRow("1 us slower at the end of a long run") << 5000 << 1001 << false << 1000.0;
        QTest::newRow("a short run: its halves") << 10 << 1002 << false << 2000.0;
    }
    void driftComparesTheEndsOfTheRun() {
        QFETCH(int, gaps);
        QFETCH(int, lastPeriodUs);
        QFETCH(bool, stall);
        QFETCH(double, driftPpm);
        quorvel::probe::GapStream stream;
        int64_t us = 0;
        for (int i = 0; i <= gaps; ++i) {
            stream.add(us);
            us += (i == gaps - 10 && stall) ? 5000000 : (i < gaps / 2 ? 1000 : lastPeriodUs);
        }
        QCOMPARE(stream.figures().driftPpm, driftPpm);
    }

    void svgHoldsTheMarksOfTheRecording() {
        QTemporaryDir dir;
        const QString recording = writeFile(dir, "bench.rec", rec::WriteRecording(fixture()));
        const QString svgPath = dir.filePath("timing.svg");
        const ProbeRun run = RunProbe({"report", recording, "-o", svgPath});
        QVERIFY2(run.exitCode == 0, run.err);
        // To the microsecond: 100 gaps in 1.08 s are 92.5926 per second, not "92.6".
        QCOMPARE(run.lines(),
                 QList<QByteArray>({"subscription 0 card 0 <1A>: 101 notifications, 92.5926 per "
                                    "second; period 10.000 ms, jitter sd 5.600 ms p99-p1 40.000 "
                                    "ms; gaps min 10.000 ms, p50 10.000 ms, p99 50.000 ms, p99.9 "
                                    "50.000 ms, max 50.000 ms at 0.981000 s; drift 0.0 ppm; "
                                    "missed 0",
                                    "subscription 1 card 0 <1B>: 1 notification, no gaps",
                                    "wrote " + svgPath.toUtf8()}));

        QFile file(svgPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray svg = file.readAll();
        QString error;
        const QStringList texts = svgTexts(svg, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (const QString &wanted :
             {QStringLiteral("Subscription 0 to [0] Board A(0C52), 2 PPIs <1A>"),
              QStringLiteral("median 10.000 ms"), QStringLiteral("p99 50.000 ms"),
              QStringLiteral("0: card 0 <1A>"), QStringLiteral("1: card 0 <1B>"),
              QStringLiteral("1.0 s"), QStringLiteral("gap to the previous notification"),
              QStringLiteral("Subscription 1 to [0] Board A(0C52), 1 PPI <1B>"),
              QStringLiteral("1 notification, no rate"),
              QStringLiteral("fewer than two notifications: no gaps")})
            QVERIFY2(texts.contains(wanted), qPrintable(wanted + " not in: " + texts.join('|')));

        // Drawn as a renderer draws it: a tick per notification in the first lane; in the
        // first histogram, whose axis runs from 0 to 60 ms, the median mark at 10 ms and the p99
        // mark at 50 ms.
        const QImage image = rendered(svg);
        QCOMPARE(image.width(), 1200);
        QCOMPARE(darkColumns(image, kLanesTop + 12, int(kPlotLeft)), 101);
        const int histogramTop = panelTop(2) + 92 + 170 + 80;
        const QList<int> median =
            columnsOf(image, histogramTop + 20, histogramTop + 120, kMedianColor);
        const QList<int> p99 = columnsOf(image, histogramTop + 20, histogramTop + 120, kP99Color);
        QVERIFY2(!median.isEmpty() && !p99.isEmpty(), "no median or p99 mark");
        QVERIFY2(qAbs(median.first() - (kPlotLeft + kPlotWidth / 6)) <= 2,
                 qPrintable(QString::number(median.first())));
        QVERIFY2(qAbs(p99.first() - (kPlotLeft + 5 * kPlotWidth / 6)) <= 2,
                 qPrintable(QString::number(p99.first())));
    }

    // One stall among many gaps stands out where it happened, in the lane and in the gaps over
    // time; without it, no such mark anywhere.
    void stallStandsOut_data() {
        QTest::addColumn<int>("stallAt"); // the notification after the stall; 0: none
        QTest::newRow("a 2 s stall among 200000 gaps of 1 ms") << 150000;
        QTest::newRow("the same gaps, no stall") << 0;
    }
    void stallStandsOut() {
        QFETCH(int, stallAt);
        rec::Recording recording;
        recording.cardCount = 1;
        recording.cards = {{.result = 1, .deviceId = 0x5, .nameSize = 2, .name = "S"}};
        recording.subscriptions = {{.id = 0, .card = 0, .ppis = 0, .context = 1, .us = 0}};
        int64_t us = 0;
        for (int i = 0; i < 200001; ++i) {
            us += i == stallAt ? 2000000 : 1000 + (i % 7) * 10;
            recording.notifications.push_back({us, 0, {}});
        }
        QTemporaryDir dir;
        const QString path = writeFile(dir, "stall.rec", rec::WriteRecording(recording));
        const QString svgPath = dir.filePath("stall.svg");
        const ProbeRun run = RunProbe({"report", path, "-o", svgPath, "--json"});
        QVERIFY2(run.exitCode == 0, run.err);
        const QJsonObject figures = run.objects().first();
        QCOMPARE(figures.value("period_ms").toDouble(), 1.03);
        QCOMPARE(figures.value("gap_max_ms").toDouble(), stallAt ? 2000.0 : 1.06);

        QFile file(svgPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QImage image = rendered(file.readAll());
        // Where the stall ends on the shared time axis, and the stall's colour in the lane and
        // high in the gaps over time (a gap 100 times the period).
        const double endShare =
            double(recording.notifications[std::size_t(stallAt)].us) / double(us);
        const int stallX = int(kPlotLeft + endShare * kPlotWidth);
        const QList<int> inLane = columnsOf(image, kLanesTop + 2, kLanesTop + 2, kLaneStall);
        const QList<int> high =
            columnsOf(image, panelTop(1) + 92 + 30, panelTop(1) + 92 + 30, kStallColor);
        if (!stallAt) {
            QCOMPARE(inLane, QList<int>());
            QCOMPARE(high, QList<int>());
            return;
        }
        QVERIFY2(!high.isEmpty() && high.first() >= stallX - 3 && high.last() <= stallX + 3,
                 qPrintable(QString("stall at %1, marked at %2").arg(stallX).arg(high.size())));
        const int stallStartX = int(kPlotLeft + (endShare - 2.0e6 / double(us)) * kPlotWidth);
        QVERIFY2(!inLane.isEmpty() && qAbs(inLane.first() - stallStartX) <= 3 &&
                     qAbs(inLane.last() - stallX) <= 3,
                 qPrintable(QString("lane marked %1 to %2")
                                .arg(inLane.value(0))
                                .arg(inLane.value(inLane.size() - 1))));
    }

    // A threshold broken fails the report with a line that names the subscription, the figure
    // and when; held, the report passes.
    void thresholdsFailTheReport_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("failure"); // empty: none
        QTest::newRow("a gap above --max-gap")
            << QStringList{"--max-gap", "40"}
            << QByteArray("FAIL subscription 0 card 0 <1A>: longest gap 50.000 ms from 0.981000 s "
                          "to 1.031000 s, above --max-gap 40.000 ms (2 gaps above it)");
        QTest::newRow("every gap within --max-gap")
            << QStringList{"--max-gap", "50"} << QByteArray();
        QTest::newRow("the period outside --expect-period")
            << QStringList{"--expect-period", "12+-1"}
            << QByteArray("FAIL subscription 0 card 0 <1A>: period (median gap) 10.000 ms over "
                          "the run, outside 11.000 ms to 13.000 ms (--expect-period 12+-1)");
        QTest::newRow("the period within --expect-period, ± as typed")
            << QStringList{"--expect-period", "10.05±0.1"} << QByteArray();
        QTest::newRow("the rate within --expect-rate's 1 %")
            << QStringList{"--expect-rate", "100"} << QByteArray();
        QTest::newRow("none missed, --max-missed 0")
            << QStringList{"--max-missed", "0"} << QByteArray();
    }
    void thresholdsFailTheReport() {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, failure);
        checkReportThresholds(fixture(), options, failure);
    }

    // Missed interrupts counted from the recorded lParam: a skip planted in the numbers fails
    // --max-missed below it; numbers that are no count cannot be judged, which fails too.
    void missedInterruptsFailTheReport_data() {
        QTest::addColumn<int>("missedAt"); // the notification after them; -1: lParam no count
        QTest::addColumn<QString>("maxMissed");
        QTest::addColumn<QByteArray>("failure"); // empty: none
        QTest::newRow("3 missed before notification 50, above --max-missed 2")
            << 50 << "2"
            << QByteArray("FAIL subscription 0 card 0 <1A>: 3 missed interrupts, the first "
                          "before 0.501000 s, above --max-missed 2");
        QTest::newRow("3 missed, as many as --max-missed 3 allows") << 50 << "3" << QByteArray();
        QTest::newRow("lParam the same each time: no count")
            << -1 << "0"
            << QByteArray("FAIL subscription 0 card 0 <1A>: --max-missed cannot be judged: the "
                          "library does not number its interrupts");
    }
    void missedInterruptsFailTheReport() {
        QFETCH(int, missedAt);
        QFETCH(QString, maxMissed);
        QFETCH(QByteArray, failure);
        rec::Recording recording = fixture();
        if (missedAt >= 0) {
            plantMissed(recording, missedAt, 3);
        } else {
            for (auto &n : recording.notifications)
                n.parameters->lParam = 0x1A;
        }
        checkReportThresholds(recording, {"--max-missed", maxMissed}, failure);
    }

    // A recording of format version 1 kept no lParam: the report says so, and --max-missed,
    // which needs it, fails for want of it.
    void version1RecordingHasNoMissedCount() {
        QTemporaryDir dir;
        const QString svg = dir.filePath("t.svg");
        const ProbeRun plain = RunProbe({"report", QUORVEL_VERSION1_RECORDING, "-o", svg});
        QVERIFY2(plain.exitCode == 0, plain.err);
        QVERIFY2(plain.lines().first().endsWith(
                     "; missed not known: no lParam recorded, as in every recording of format "
                     "version 1"),
                 plain.lines().first());
        const ProbeRun json = RunProbe({"report", QUORVEL_VERSION1_RECORDING, "-o", svg, "--json"});
        QVERIFY2(json.exitCode == 0, json.err);
        QVERIFY(!json.objects().first().contains("missed"));
        QCOMPARE(json.objects().first().value("missed_not_known").toString(),
                 "no lParam recorded, as in every recording of format version 1");
        const ProbeRun judged =
            RunProbe({"report", QUORVEL_VERSION1_RECORDING, "-o", svg, "--max-missed", "0"});
        QCOMPARE(judged.exitCode, 1);
        QCOMPARE(judged.lines().mid(judged.lines().size() - 2),
                 QList<QByteArray>({"FAIL subscription 0 card 0 <1>: --max-missed cannot be "
                                    "judged: no lParam recorded, as in every recording of format "
                                    "version 1",
                                    "FAIL subscription 1 card 0 <2>: --max-missed cannot be "
                                    "judged: one notification"}));
    }

private:
    // Runs the report of `recording`'s subscription 0 alone with `options`: exit 1 with
    // `failure` as the last line, or 0 without one.
    void checkReportThresholds(rec::Recording recording, const QStringList &options,
                               const QByteArray &failure) {
        recording.subscriptions.pop_back(); // one notification: no period to judge
        std::erase_if(recording.notifications, [](const auto &n) { return n.subscription == 1; });
        QTemporaryDir dir;
        const QString path = writeFile(dir, "bench.rec", rec::WriteRecording(recording));
        const ProbeRun run =
            RunProbe(QStringList{"report", path, "-o", dir.filePath("t.svg")} + options);
        QCOMPARE(run.exitCode, failure.isEmpty() ? 0 : 1);
        QCOMPARE(run.lines().last(),
                 failure.isEmpty() ? "wrote " + dir.filePath("t.svg").toUtf8() : failure);
    }

private slots:
    // The page: the cards as the window lists them, the figures and one picture per
    // subscription, each a valid SVG document.
    void htmlPageHoldsCardsFiguresAndPictures() {
        QTemporaryDir dir;
        const QString recording = writeFile(dir, "bench.rec", rec::WriteRecording(fixture()));
        const QString htmlPath = dir.filePath("timing.html");
        const ProbeRun run = RunProbe({"report", recording, "-o", htmlPath, "--json"});
        QVERIFY2(run.exitCode == 0, run.err);
        const QList<QJsonObject> objects = run.objects();
        QCOMPARE(objects.size(), 3);
        QCOMPARE(objects[0].value("period_ms").toDouble(), 10.0);
        QCOMPARE(objects[0].value("gap_p99_ms").toDouble(), 50.0);
        QCOMPARE(objects[0].value("jitter_sd_ms").toDouble(), 5.6);
        QCOMPARE(objects[0].value("gap_max_start_s").toDouble(), 0.981);
        QCOMPARE(objects[0].value("per_second").toDouble(), 92.593);
        QCOMPARE(objects[0].value("missed").toDouble(), 0.0);
        QVERIFY(!objects[1].contains("period_ms"));

        QFile file(htmlPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(file.readAll());
        QVERIFY(html.startsWith("<!DOCTYPE html>"));
        for (const char *wanted :
             {"<td>[0] Board A(0C52)</td>", "<td>[1] ?\?\?</td>", "<td>&lt;1A&gt;</td>",
              "<td class=\"n\">92.5926</td>", "<td class=\"n\">50.000 ms</td>",
              "<td class=\"n\">0.981000 s</td>"})
            QVERIFY2(html.contains(QLatin1String(wanted)), wanted);
        const QRegularExpression picture("<svg.*?</svg>",
                                         QRegularExpression::DotMatchesEverythingOption);
        int pictures = 0;
        for (const auto &match : picture.globalMatch(html)) {
            ++pictures;
            QString error;
            const QStringList texts = svgTexts(match.captured().toUtf8(), error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY(!texts.isEmpty());
        }
        QCOMPARE(pictures, 3); // the lanes, then a picture per subscription
    }

    // Two recordings: each subscription's figures, named by recording, then how each figure
    // changed; the pictures put both on the same axes, a panel each.
    void twoRecordingsAreCompared() {
        rec::Recording later = fixture();
        for (auto &n : later.notifications)
            n.us *= 2; // every gap twice as long
        plantMissed(later, 50, 3);
        QTemporaryDir dir;
        const QString before = writeFile(dir, "before.rec", rec::WriteRecording(fixture()));
        const QString after = writeFile(dir, "after.rec", rec::WriteRecording(later));
        const QString svgPath = dir.filePath("both.svg");
        const ProbeRun run = RunProbe({"report", before, after, "-o", svgPath});
        QVERIFY2(run.exitCode == 0, run.err);
        const QList<QByteArray> lines = run.lines();
        QCOMPARE(lines.size(), 2 + 2 + 2 + 1);
        QVERIFY2(lines[0].startsWith("before.rec: subscription 0 card 0 <1A>: 101 notifications"),
                 lines[0]);
        QVERIFY2(lines[2].startsWith("after.rec: subscription 0 card 0 <1A>: 101 notifications"),
                 lines[2]);
        QVERIFY2(lines[4].startsWith("after.rec against before.rec, subscription 0 card 0 <1A>: "
                                     "notifications +0, per_second -46.297, period_ms +10, "),
                 lines[4]);
        QVERIFY2(lines[4].contains(", gap_max_ms +50, drift_ppm +0, missed +3"), lines[4]);
        QVERIFY2(lines[5].endsWith("subscription 1 card 0 <1B>: notifications +0"), lines[5]);

        QFile file(svgPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString error;
        const QStringList texts = svgTexts(file.readAll(), error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (const QString &wanted :
             {QStringLiteral("Notification timing of before.rec against after.rec"),
              QStringLiteral("A 0: card 0 <1A>"), QStringLiteral("B 1: card 0 <1B>"),
              QStringLiteral("A before.rec: Subscription 0 to [0] Board A(0C52), 2 PPIs <1A>"),
              QStringLiteral("B after.rec: Subscription 0 to [0] Board A(0C52), 2 PPIs <1A>"),
              QStringLiteral("2.0 s")})
            QVERIFY2(texts.contains(wanted), qPrintable(wanted + " not in: " + texts.join('|')));
        // One time axis for both, to the longer recording's end: under the lanes and under the
        // gaps over time of subscription 0 in each (subscription 1 has no gaps to plot).
        QCOMPARE(texts.count(QStringLiteral("2.0 s")), 1 + 2);

        // The page's table of each recording shows its missed interrupts.
        const QString htmlPath = dir.filePath("both.html");
        QVERIFY2(RunProbe({"report", before, after, "-o", htmlPath}).exitCode == 0, "no page");
        QFile page(htmlPath);
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(page.readAll());
        const QRegularExpression missedRow("<tr><th>missed interrupts</th>(.*?)</tr>");
        QStringList rows;
        for (const auto &match : missedRow.globalMatch(html))
            rows << match.captured(1);
        QCOMPARE(rows, QStringList({"<td>0</td><td>not known: one notification</td>",
                                    "<td>3</td><td>not known: one notification</td>"}));
    }

    // A recording cut short, as a killed watch leaves it, is reported up to its last complete
    // line, with the reader's warning.
    void cutShortRecordingIsReportedUpToItsLastLine() {
        QTemporaryDir dir;
        const std::string text = rec::WriteRecording(fixture());
        const QString recording = writeFile(dir, "bench.rec", text.substr(0, text.size() - 1));
        const ProbeRun run = RunProbe({"report", recording, "-o", dir.filePath("timing.svg")});
        QVERIFY2(run.exitCode == 0, run.err);
        QVERIFY2(run.err.contains(": the last line has no line end: the recording is cut short; it "
                                  "is read up to line "),
                 run.err);
        QVERIFY(run.lines().first().startsWith("subscription 0 card 0 <1A>: 100 notifications"));
    }

    // Names from a file and from a recording, with markup, ampersands and control characters:
    // every picture parses as XML and shows them as written, and the page runs no script of
    // theirs in a real browser.
    void hostileNamesAreShownNotRun_data() {
        QTest::addColumn<QByteArray>("fileName");
        QTest::addColumn<QByteArray>("cardName");
        QTest::addColumn<QString>("shownFileName"); // as the titles show it
        QTest::newRow("markup and script in the file name")
            << QByteArray("n<img src=x onerror=document.title='PWNED'>.rec") << QByteArray("A")
            << "n<img src=x onerror=document.title='PWNED'>.rec";
        QTest::newRow("an ampersand in the file name")
            << QByteArray("a&b&amp;.rec") << QByteArray("A") << "a&b&amp;.rec";
        QTest::newRow("control characters in the file name and a card name of markup")
            << QByteArray("tab\tbell\a.rec")
            << QByteArray("B\x01\x1b</text><script>document.title='PWNED'</script>")
            << "tab\\tbell\\a.rec";
    }
    void hostileNamesAreShownNotRun() {
        QFETCH(QByteArray, fileName);
        QFETCH(QByteArray, cardName);
        QFETCH(QString, shownFileName);
        rec::Recording recording = fixture();
        recording.cards[0].name = cardName.toStdString();
        recording.cards[0].nameSize = uint32_t(cardName.size() + 1);
        QTemporaryDir dir;
        const QString path = writeFile(dir, QFile::decodeName(fileName), WriteRecording(recording));
        QVERIFY(!path.isEmpty());
        const QString title = "Notification timing of " + shownFileName;
        QString shownCard = QString::fromLatin1(cardName);
        shownCard.replace(QChar(1), "\\x01").replace(QChar(0x1b), "\\x1B");

        const QString svgPath = dir.filePath("timing.svg");
        QVERIFY2(RunProbe({"report", path, "-o", svgPath}).exitCode == 0, "no SVG");
        QString error;
        const QByteArray svg = [&] {
            QFile file(svgPath);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        QCOMPARE(svgTitle(svg, error), title);
        const QStringList texts = svgTexts(svg, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(texts.first(), title);
        QVERIFY2(texts.contains("Subscription 0 to [0] " + shownCard + "(0C52), 2 PPIs <1A>"),
                 qPrintable(texts.join('|')));

        const QString htmlPath = dir.filePath("timing.html");
        QVERIFY2(RunProbe({"report", path, "-o", htmlPath}).exitCode == 0, "no page");
        const QString html = [&] {
            QFile file(htmlPath);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        }();
        const QRegularExpression picture("<svg.*?</svg>",
                                         QRegularExpression::DotMatchesEverythingOption);
        for (const auto &match : picture.globalMatch(html)) {
            QCOMPARE(svgTitle(match.captured().toUtf8(), error), title);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }

        const QString browser = chromium();
        if (browser.isEmpty())
            QSKIP("no Chromium on the path or in QUORVEL_CHROMIUM: the page is not loaded");
        const QString loaded = loadedPage(browser, htmlPath, error);
        QVERIFY2(!loaded.isEmpty(), qPrintable(error));
        const QRegularExpression pageTitle("<title>(.*?)</title>");
        QCOMPARE(pageTitle.match(loaded).captured(1), title.toHtmlEscaped());
        QVERIFY2(!loaded.contains("<img") && !loaded.contains("<script"), qPrintable(loaded));
    }

    // A threshold that cannot be judged is refused before anything is read.
    void badThresholdsAreRefused_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        QTest::newRow("a period of 0")
            << QStringList{"--expect-period", "0"} << "--expect-period takes milliseconds above 0";
        QTest::newRow("a tolerance as large as the period")
            << QStringList{"--expect-period", "5+-5"} << "--expect-period takes milliseconds";
        QTest::newRow("a rate's tolerance of 100 %")
            << QStringList{"--expect-rate", "100+-100"} << "--expect-rate takes notifications";
        QTest::newRow("a negative gap")
            << QStringList{"--max-gap", "-1"} << "--max-gap takes milliseconds above 0";
        QTest::newRow("missed interrupts that are no number")
            << QStringList{"--max-missed", "few"}
            << "--max-missed takes a number of interrupts, not 'few'";
        QTest::newRow("a period and a rate")
            << QStringList{"--expect-period", "1", "--expect-rate", "1000"}
            << "--expect-period and --expect-rate say one thing: give one";
    }
    void badThresholdsAreRefused() {
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = writeFile(dir, "bench.rec", rec::WriteRecording(fixture()));
        const ProbeRun run =
            RunProbe(QStringList{"report", path, "-o", dir.filePath("t.svg")} + options);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message.toUtf8()), run.err);
        QVERIFY(!QFile::exists(dir.filePath("t.svg")));
    }

    void refused_data() {
        QTest::addColumn<QByteArray>("recording"); // empty: no such file
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("message");
        const QByteArray good = QByteArray::fromStdString(rec::WriteRecording(fixture()));
        QByteArray damaged = good;
        damaged.insert(damaged.indexOf('\n') + 1, "x");
        QTest::newRow("a recording damaged before its end") << damaged << "timing.svg"
                                                            << "bench.rec:2:";
        QTest::newRow("a recording cut short among its cards")
            << good.left(good.indexOf("\"index\":1")) << "timing.svg"
            << "bench.rec:4: the last line has no line end: the recording is cut short";
        QTest::newRow("no such recording") << QByteArray() << "timing.svg"
                                           << "cannot read";
        QTest::newRow("a folder that does not exist") << good << "no/such/folder/timing.svg"
                                                      << "cannot write";
    }
    void refused() {
        QFETCH(QByteArray, recording);
        QFETCH(QString, output);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = recording.isEmpty()
                                 ? dir.filePath("bench.rec")
                                 : writeFile(dir, "bench.rec", recording.toStdString());
        const ProbeRun run = RunProbe({"report", path, "-o", dir.filePath(output)});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QByteArray());
        QVERIFY2(run.err.contains(message.toUtf8()), run.err);
        QVERIFY(!QFile::exists(dir.filePath(output)));
    }
};

QTEST_MAIN(ProbeTimingTest)
#include "tst_probe_timing.moc"
