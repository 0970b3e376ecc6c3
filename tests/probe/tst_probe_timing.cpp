// quorvel-probe report: the timing picture of a recording, as an SVG file that an SVG parser and
// renderer take, holding the marks that the recording's times imply, and as an HTML page.
#include "probe_process.h"
#include "recording_text.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

namespace rec = quorvel::recording;

// Subscription 0: 101 notifications, 98 gaps of 10 ms and then 2 of 50 ms, so the median gap is
// 10 ms and the 99th percentile 50 ms; 100 gaps in 1.08 s are 92.6 per second. Subscription 1:
// a single notification, no gap.
rec::Recording fixture() {
    rec::Recording recording;
    recording.cardCount = 2;
    recording.cards = {{.result = 1, .deviceId = 0x0C52, .nameSize = 8, .name = "Board A"},
                       {.result = 0, .lastError = 31}};
    recording.subscriptions = {{.id = 0, .card = 0, .ppis = 2, .context = 0x1A, .us = 0},
                               {.id = 1, .card = 0, .ppis = 1, .context = 0x1B, .us = 5}};
    int64_t us = 1000;
    for (int i = 0; i < 101; ++i) {
        recording.notifications.push_back({us, 0, std::vector<uint8_t>(6, uint8_t(i))});
        if (i == 50)
            recording.notifications.push_back({us, 1, std::vector<uint8_t>(3, 0xAB)});
        us += i < 98 ? 10000 : 50000;
    }
    return recording;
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

// The columns of row `y` whose pixel is `color`.
QList<int> columnsOf(const QImage &image, int y, QRgb color) {
    QList<int> columns;
    for (int x = 0; x < image.width(); ++x) {
        if ((image.pixel(x, y) & 0xFFFFFF) == (color & 0xFFFFFF))
            columns << x;
    }
    return columns;
}

// The columns of row `y` that are dark.
int darkColumns(const QImage &image, int y) {
    int count = 0;
    for (int x = 0; x < image.width(); ++x)
        count += qGray(image.pixel(x, y)) < 128;
    return count;
}

constexpr QRgb kMedianColor = 0x1565C0;
constexpr QRgb kP99Color = 0xC62828;

} // namespace

class ProbeTimingTest : public QObject {
    Q_OBJECT

private slots:
    void svgHoldsTheMarksOfTheRecording() {
        QTemporaryDir dir;
        const QString recording = writeFile(dir, "bench.rec", rec::WriteRecording(fixture()));
        const QString svgPath = dir.filePath("timing.svg");
        const ProbeRun run = RunProbe({"report", recording, "-o", svgPath});
        QVERIFY2(run.exitCode == 0, run.err);
        QCOMPARE(run.lines(),
                 QList<QByteArray>({"subscription 0 card 0 <1A>: 101 notifications, 92.6 per "
                                    "second; gaps min 10.0 ms, median 10.0 ms, p99 50.0 ms, max "
                                    "50.0 ms",
                                    "subscription 1 card 0 <1B>: 1 notification, no gaps",
                                    "wrote " + svgPath.toUtf8()}));

        QFile file(svgPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray svg = file.readAll();
        QString error;
        const QStringList texts = svgTexts(svg, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (const QString &wanted :
             {QStringLiteral("Subscription 0 to [0] Board A(0C52), 2 PPIs <1A>: 92.6 "
                             "notifications per second"),
              QStringLiteral("median 10.0 ms"), QStringLiteral("p99 50.0 ms"),
              QStringLiteral("Subscription 1 to [0] Board A(0C52), 1 PPI <1B>: 1 notification, "
                             "no rate"),
              QStringLiteral("fewer than two notifications: no gaps")})
            QVERIFY2(texts.contains(wanted), qPrintable(wanted + " not in: " + texts.join('|')));

        // Drawn as a renderer draws it: a tick per notification in the first timeline; in the
        // first histogram, whose axis ends at 100 ms, the median mark at 10 ms and the p99 mark
        // at 50 ms.
        QSvgRenderer renderer(svgPath);
        QVERIFY(renderer.isValid());
        const QSize size = renderer.viewBox().size();
        QCOMPARE(size, QSize(960, 44 + 2 * 330));
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            renderer.render(&painter);
        }
        QCOMPARE(darkColumns(image, 44 + 78), 101);
        const int histogramRow = 44 + 240;
        const QList<int> median = columnsOf(image, histogramRow, kMedianColor);
        const QList<int> p99 = columnsOf(image, histogramRow, kP99Color);
        QVERIFY2(!median.isEmpty() && !p99.isEmpty(), "no median or p99 mark");
        const double plotLeft = 70, plotWidth = 860;
        QVERIFY2(qAbs(median.first() - (plotLeft + 0.1 * plotWidth)) <= 2,
                 qPrintable(QString::number(median.first())));
        QVERIFY2(qAbs(p99.first() - (plotLeft + 0.5 * plotWidth)) <= 2,
                 qPrintable(QString::number(p99.first())));
    }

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
        QCOMPARE(objects[0].value("gap_median_ms").toDouble(), 10.0);
        QCOMPARE(objects[0].value("gap_p99_ms").toDouble(), 50.0);
        QCOMPARE(objects[0].value("per_second").toDouble(), 92.6);
        QVERIFY(!objects[1].contains("gap_median_ms"));

        QFile file(htmlPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(file.readAll());
        QVERIFY(html.startsWith("<!DOCTYPE html>"));
        for (const char *wanted :
             {"<td>[0] Board A(0C52)</td>", "<td>[1] ?\?\?</td>", "<td>&lt;1A&gt;</td>",
              "<td class=\"n\">92.6</td>", "<td class=\"n\">50.0 ms</td>"})
            QVERIFY2(html.contains(QLatin1String(wanted)), wanted);
        const QRegularExpression picture("<svg.*?</svg>",
                                         QRegularExpression::DotMatchesEverythingOption);
        int pictures = 0;
        for (const auto &match : picture.globalMatch(html)) {
            ++pictures;
            QString error;
            const QStringList texts = svgTexts(match.captured().toUtf8(), error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QVERIFY(!texts.isEmpty() && texts.first().startsWith("Subscription "));
        }
        QCOMPARE(pictures, 2);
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
