// quorvel-probe report: the timing picture of a recording, as an SVG file that an SVG parser and
// renderer take, holding the marks that the recording's times imply, and as an HTML page.
#include "probe_process.h"
#include "recording_text.h"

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
        QVERIFY2(texts.at(1).contains("[0] " + shownCard + "(0C52)"), qPrintable(texts.at(1)));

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
