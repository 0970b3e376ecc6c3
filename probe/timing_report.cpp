#include "timing_report.h"

#include "card_listing.h"
#include "line_text.h"
#include "percentile.h"
#include "probe_support.h"
#include "recording.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QJsonObject>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace quorvel::probe {

namespace {

// --- Reading ---

// The window's line of a card, from what the recording keeps of its query.
std::string deviceLineOf(int32_t index, const recording::CardRecord &card) {
    char name[driver::kCardNameCapacity] = {};
    std::memcpy(name, card.name.data(), std::min(card.name.size(), sizeof name - 1));
    return driver::DeviceLine(index, card.result, card.deviceId, card.nameSize, name);
}

// The one use of the recording reader: everything the report needs is taken out here.
// --- Figures ---

double usToMs(int64_t us) {
    return double(us) / 1000;
}

QString msText(double ms) {
    return QString::number(ms, 'f', ms >= 1 ? 1 : 3) + QStringLiteral(" ms");
}

QString rateText(double perSecond) {
    return QString::number(perSecond, 'f', 1);
}

QString latin1(const std::string &text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// A file name with its control characters as the window shows a card name's, so that it can be
// drawn, and written into XML, which has no place for most of them.
QString shown(const QString &text) {
    QString result;
    result.reserve(text.size());
    for (const QChar c : text) {
        const std::string_view escape =
            c.unicode() < 0x100 ? driver::CharacterEscape(static_cast<unsigned char>(c.unicode()))
                                : std::string_view();
        if (escape.empty())
            result += c;
        else
            result += QLatin1StringView(escape.data(), static_cast<qsizetype>(escape.size()));
    }
    return result;
}

QString deviceLineOfCard(const RecordingTiming &timing, int32_t card) {
    return card >= 0 && std::size_t(card) < timing.deviceLines.size()
               ? latin1(driver::VisibleText(timing.deviceLines[std::size_t(card)]))
               : QStringLiteral("card %1").arg(card);
}

QString subscriptionTitle(const RecordingTiming &timing, const SubscriptionTiming &s,
                          const GapFigures &figures) {
    const QString rate =
        figures.hasGaps()
            ? QStringLiteral("%1 notifications per second").arg(rateText(figures.perSecond))
            : QStringLiteral("%1 notification%2, no rate")
                  .arg(figures.notifications)
                  .arg(figures.notifications == 1 ? "" : "s");
    return QStringLiteral("Subscription %1 to %2, %3 PPI%4 <%5>: %6")
        .arg(s.id)
        .arg(deviceLineOfCard(timing, s.card))
        .arg(s.ppis)
        .arg(s.ppis == 1 ? "" : "s")
        .arg(latin1(subscriptions::IdentityText(s.context)), rate);
}

// --- Drawing ---

constexpr int kWidth = 960;
constexpr int kHeaderHeight = 44;
constexpr int kPanelHeight = 330;
constexpr qreal kPlotLeft = 70;
constexpr qreal kPlotRight = kWidth - 30;
constexpr int kHistogramBins = 60;

const QColor kInk(0x21, 0x21, 0x21);
const QColor kFaint(0x75, 0x75, 0x75);
const QColor kPlotBackground(0xF3, 0xF5, 0xF8);
const QColor kTick(0x37, 0x47, 0x4F);
const QColor kBar(0x8A, 0xA4, 0xC8);
const QColor kMedianColor(0x15, 0x65, 0xC0);
const QColor kP99Color(0xC6, 0x28, 0x28);

QFont fontOf(int pixels, bool bold = false) {
    QFont font(QStringLiteral("sans-serif"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

void drawText(QPainter &painter, QPointF at, const QString &text, const QColor &color,
              int pixels = 12, bool bold = false) {
    painter.setFont(fontOf(pixels, bold));
    painter.setPen(color);
    painter.drawText(at, text);
}

qreal textWidth(const QString &text, int pixels = 12) {
    return QFontMetricsF(fontOf(pixels)).horizontalAdvance(text);
}

// A round upper end for an axis: 1, 2 or 5 times a power of ten, at least `value`.
double roundUp(double value) {
    if (!(value > 0))
        return 1;
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        if (step * power >= value)
            return step * power;
    }
    return 10 * power;
}

// The notifications over the recording's time: a tick in every pixel column that holds one, as
// high as the column's share of the fullest one, so that a dense recording shows its rate over
// time rather than a solid band.
void drawTimeline(QPainter &painter, QRectF plot, const SubscriptionTiming &s, int64_t endUs) {
    painter.fillRect(plot, kPlotBackground);
    const int columns = static_cast<int>(plot.width());
    std::vector<int> counts(std::size_t(columns), 0);
    for (const int64_t us : s.notificationUs) {
        const double share = endUs > 0 ? double(us) / double(endUs) : 0;
        ++counts[std::size_t(std::clamp(int(share * (columns - 1)), 0, columns - 1))];
    }
    const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));
    painter.setPen(QPen(kTick, 1));
    for (int column = 0; column < columns; ++column) {
        if (counts[std::size_t(column)] == 0)
            continue;
        const qreal x = plot.left() + column + 0.5;
        const qreal height = std::max<qreal>(3, plot.height() * counts[std::size_t(column)] / most);
        painter.drawLine(QPointF(x, plot.bottom() - height), QPointF(x, plot.bottom()));
    }
    const qreal below = plot.bottom() + 15;
    drawText(painter, {plot.left(), below}, QStringLiteral("0 s"), kFaint, 11);
    const QString end = QString::number(double(endUs) / 1e6, 'f', 3) + QStringLiteral(" s");
    drawText(painter, {plot.right() - textWidth(end, 11), below}, end, kFaint, 11);
}

// A vertical mark across the histogram at `ms`, with its label above the plot.
void drawMark(QPainter &painter, QRectF plot, double axisMs, double ms, const QString &label,
              const QColor &color, Qt::PenStyle style, int labelRow) {
    // On a whole pixel, so that a line 2 pixels wide covers two columns exactly.
    const qreal x = std::round(plot.left() + ms / axisMs * plot.width());
    painter.setPen(QPen(color, 2, style, Qt::FlatCap));
    painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    const qreal width = textWidth(label, 11);
    const qreal left = std::min(x + 4, plot.right() - width);
    drawText(painter, {left, plot.top() - 6 - 14 * labelRow}, label, color, 11, true);
}

void drawHistogram(QPainter &painter, QRectF plot, const GapFigures &figures) {
    painter.fillRect(plot, kPlotBackground);
    const double axisMs = roundUp(figures.maxMs * 1.05);
    std::vector<int> counts(kHistogramBins, 0);
    for (const double gap : figures.gapsMs)
        ++counts[std::size_t(std::min(kHistogramBins - 1, int(gap / axisMs * kHistogramBins)))];
    const int most = *std::max_element(counts.begin(), counts.end());
    const qreal binWidth = plot.width() / kHistogramBins;
    for (int bin = 0; bin < kHistogramBins; ++bin) {
        if (counts[std::size_t(bin)] == 0)
            continue;
        // A bin of a few outliers stays visible beside a peak of thousands.
        const qreal height = std::max<qreal>(2, plot.height() * counts[std::size_t(bin)] / most);
        painter.fillRect(QRectF(plot.left() + bin * binWidth, plot.bottom() - height,
                                std::max<qreal>(binWidth - 1, 1), height),
                         kBar);
    }
    const qreal below = plot.bottom() + 15;
    drawText(painter, {plot.left(), below}, QStringLiteral("0 ms"), kFaint, 11);
    const QString end = msText(axisMs);
    drawText(painter, {plot.right() - textWidth(end, 11), below}, end, kFaint, 11);
    const QString axis = QStringLiteral("gap to the previous notification");
    drawText(painter, {plot.center().x() - textWidth(axis, 11) / 2, below}, axis, kFaint, 11);
    const QString top = QString::number(most);
    drawText(painter, {plot.left() - 8 - textWidth(top, 11), plot.top() + 10}, top, kFaint, 11);
    drawText(painter, {plot.left() - 8 - textWidth(QStringLiteral("0"), 11), plot.bottom()},
             QStringLiteral("0"), kFaint, 11);
    // The two labels share a row unless they would meet.
    const qreal apart = (figures.p99Ms - figures.medianMs) / axisMs * plot.width();
    const QString median = QStringLiteral("median ") + msText(figures.medianMs);
    drawMark(painter, plot, axisMs, figures.medianMs, median, kMedianColor, Qt::SolidLine, 1);
    drawMark(painter, plot, axisMs, figures.p99Ms, QStringLiteral("p99 ") + msText(figures.p99Ms),
             kP99Color, Qt::DashLine, apart < textWidth(median, 11) + 12 ? 0 : 1);
}

void drawSubscription(QPainter &painter, qreal top, const RecordingTiming &timing,
                      const SubscriptionTiming &s) {
    const GapFigures figures = GapFiguresOf(s.notificationUs);
    drawText(painter, {20, top + 24}, subscriptionTitle(timing, s, figures), kInk, 14, true);
    drawText(painter, {20, top + 48}, QStringLiteral("notifications over time"), kFaint, 12);
    drawTimeline(painter, QRectF(kPlotLeft, top + 56, kPlotRight - kPlotLeft, 44), s, timing.endUs);
    drawText(painter, {20, top + 142}, QStringLiteral("gaps between notifications"), kFaint, 12);
    const QRectF histogram(kPlotLeft, top + 180, kPlotRight - kPlotLeft, 120);
    if (figures.hasGaps()) {
        drawHistogram(painter, histogram, figures);
    } else {
        painter.fillRect(histogram, kPlotBackground);
        drawText(painter, {histogram.left() + 12, histogram.center().y()},
                 QStringLiteral("fewer than two notifications: no gaps"), kFaint, 12);
    }
}

QByteArray svgOf(int height, const QString &title, const std::function<void(QPainter &)> &draw) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(QSize(kWidth, height));
    generator.setViewBox(QRect(0, 0, kWidth, height));
    // At the screen's 96 pixels per inch, the picture's size in millimetres is its size in
    // pixels on a page.
    generator.setResolution(96);
    // Written into the picture as it is given.
    generator.setTitle(title.toHtmlEscaped());
    generator.setDescription(QStringLiteral("Notification timing drawn by quorvel-probe"));
    {
        QPainter painter(&generator);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(QRect(0, 0, kWidth, height), Qt::white);
        draw(painter);
    }
    return buffer.data();
}

QString reportTitle(const RecordingTiming &timing) {
    return QStringLiteral("Notification timing of %1").arg(shown(timing.name));
}

QByteArray subscriptionSvg(const RecordingTiming &timing, const SubscriptionTiming &s) {
    return svgOf(kPanelHeight, reportTitle(timing),
                 [&](QPainter &painter) { drawSubscription(painter, 0, timing, s); });
}

// --- The HTML page ---

QString escaped(const QString &text) {
    return text.toHtmlEscaped();
}

QString cell(const QString &text, bool number = false) {
    return (number ? QStringLiteral("<td class=\"n\">") : QStringLiteral("<td>")) + escaped(text) +
           QStringLiteral("</td>");
}

QString figuresRow(const RecordingTiming &timing, const SubscriptionTiming &s) {
    const GapFigures f = GapFiguresOf(s.notificationUs);
    const auto gap = [&](double ms) { return f.hasGaps() ? msText(ms) : QStringLiteral("–"); };
    return QStringLiteral("<tr>") + cell(QString::number(s.id), true) +
           cell(deviceLineOfCard(timing, s.card)) + cell(QString::number(s.ppis), true) +
           cell('<' + latin1(subscriptions::IdentityText(s.context)) + '>') +
           cell(QString::number(f.notifications), true) +
           cell(f.hasGaps() ? rateText(f.perSecond) : QStringLiteral("–"), true) +
           cell(gap(f.minMs), true) + cell(gap(f.medianMs), true) + cell(gap(f.p99Ms), true) +
           cell(gap(f.maxMs), true) + QStringLiteral("</tr>\n");
}

// An SVG picture inside the page: the markup without its XML declaration.
QString inlineSvg(const QByteArray &svg) {
    QString text = QString::fromUtf8(svg);
    if (text.startsWith(QLatin1String("<?xml")))
        text.remove(0, text.indexOf(QLatin1String("?>")) + 2);
    return text.trimmed();
}

bool endsWithAny(const QString &path, std::initializer_list<const char *> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const char *suffix) {
        return path.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
    });
}

bool isHtml(const QString &path) {
    return endsWithAny(path, {".html", ".htm"});
}

QJsonObject figuresObject(const SubscriptionTiming &s, const GapFigures &f) {
    QJsonObject object{{"subscription", static_cast<qint64>(s.id)},
                       {"card", s.card},
                       {"ppis", static_cast<qint64>(s.ppis)},
                       {"context", static_cast<qint64>(s.context)},
                       {"notifications", static_cast<qint64>(f.notifications)}};
    if (f.hasGaps()) {
        object.insert("per_second", std::round(f.perSecond * 10) / 10);
        object.insert("gap_min_ms", f.minMs);
        object.insert("gap_median_ms", f.medianMs);
        object.insert("gap_p99_ms", f.p99Ms);
        object.insert("gap_max_ms", f.maxMs);
    }
    return object;
}

QString figuresLine(const SubscriptionTiming &s, const GapFigures &f) {
    QString line = QStringLiteral("subscription %1 card %2 <%3>: %4 notification%5")
                       .arg(s.id)
                       .arg(s.card)
                       .arg(latin1(subscriptions::IdentityText(s.context)))
                       .arg(f.notifications)
                       .arg(f.notifications == 1 ? "" : "s");
    if (!f.hasGaps())
        return line + QStringLiteral(", no gaps");
    return line + QStringLiteral(", %1 per second; gaps min %2, median %3, p99 %4, max %5")
                      .arg(rateText(f.perSecond), msText(f.minMs), msText(f.medianMs),
                           msText(f.p99Ms), msText(f.maxMs));
}

} // namespace

std::optional<RecordingTiming> ReadRecordingTiming(const QString &path, QString &error) {
    // One pass checks the file and takes every subscription's times as it goes.
    std::string openError;
    const std::shared_ptr<recording::RecordingFile> file =
        recording::RecordingFile::Open(QFile::encodeName(path).toStdString(), openError);
    if (!file) {
        error = QStringLiteral("cannot read the recording %1: %2")
                    .arg(path, QString::fromStdString(openError));
        return std::nullopt;
    }
    const std::string name = QFileInfo(path).fileName().toStdString();
    std::unordered_map<uint32_t, std::vector<int64_t>> times; // by subscription id
    const recording::RecordingScan scan =
        file->Scan(name, [&](const recording::NotificationRecord &n) {
            times[n.subscription].push_back(n.us);
        });
    if (!scan.ok()) {
        error = QString::fromStdString(scan.error);
        return std::nullopt;
    }
    // A recording cut short is reported up to its last complete line, as it is replayed.
    if (!scan.warning.empty())
        PrintError(scan.warning);
    RecordingTiming timing;
    timing.name = QString::fromStdString(name);
    for (std::size_t i = 0; i < scan.cards.size(); ++i)
        timing.deviceLines.push_back(deviceLineOf(static_cast<int32_t>(i), scan.cards[i]));
    for (const recording::RecordedSubscription &recorded : scan.subscriptions) {
        const recording::SubscriptionRecord &s = recorded.subscription;
        timing.subscriptions.push_back(
            SubscriptionTiming{s.id, s.card, s.ppis, s.context, std::move(times[s.id])});
        timing.endUs = std::max({timing.endUs, s.us, recorded.lastUs});
    }
    return timing;
}

GapFigures GapFiguresOf(const std::vector<int64_t> &notificationUs) {
    GapFigures figures;
    figures.notifications = notificationUs.size();
    for (std::size_t i = 1; i < notificationUs.size(); ++i)
        figures.gapsMs.push_back(usToMs(notificationUs[i] - notificationUs[i - 1]));
    if (figures.gapsMs.empty())
        return figures;
    std::sort(figures.gapsMs.begin(), figures.gapsMs.end());
    const double spanMs = usToMs(notificationUs.back() - notificationUs.front());
    figures.perSecond = spanMs > 0 ? double(figures.gapsMs.size()) * 1000 / spanMs : 0;
    figures.minMs = figures.gapsMs.front();
    figures.medianMs = Percentile(figures.gapsMs, 50);
    figures.p99Ms = Percentile(figures.gapsMs, 99);
    figures.maxMs = figures.gapsMs.back();
    return figures;
}

QByteArray TimingSvg(const RecordingTiming &timing) {
    const int panels = std::max<int>(1, static_cast<int>(timing.subscriptions.size()));
    return svgOf(kHeaderHeight + panels * kPanelHeight, reportTitle(timing),
                 [&](QPainter &painter) {
                     drawText(painter, {20, 28}, reportTitle(timing), kInk, 18, true);
                     if (timing.subscriptions.empty())
                         drawText(painter, {20, kHeaderHeight + 30},
                                  QStringLiteral("The recording holds no subscription."), kInk);
                     qreal top = kHeaderHeight;
                     for (const SubscriptionTiming &s : timing.subscriptions) {
                         drawSubscription(painter, top, timing, s);
                         top += kPanelHeight;
                     }
                 });
}

QByteArray TimingHtml(const RecordingTiming &timing) {
    const QString title = escaped(reportTitle(timing));
    QString page =
        QStringLiteral(
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>%1</title>\n<style>\n"
            "body { font-family: sans-serif; margin: 2em; color: #212121; }\n"
            "table { border-collapse: collapse; margin-bottom: 1.5em; }\n"
            "th, td { border: 1px solid #cfd8dc; padding: 0.25em 0.6em; "
            "text-align: left; }\n"
            "td.n { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }\n"
            "th { background: #eceff1; }\n"
            "figure { margin: 0 0 1.5em 0; }\n"
            "svg { max-width: 100%; height: auto; }\n"
            "</style>\n</head>\n<body>\n<h1>%1</h1>\n")
            .arg(title);
    page += QStringLiteral("<h2>Cards</h2>\n");
    if (timing.deviceLines.empty()) {
        page += QStringLiteral("<p>The library reported no card.</p>\n");
    } else {
        page += QStringLiteral("<table>\n<tr><th>card</th><th>as the window lists it</th></tr>\n");
        for (std::size_t i = 0; i < timing.deviceLines.size(); ++i)
            page += QStringLiteral("<tr>") + cell(QString::number(i), true) +
                    cell(latin1(driver::VisibleText(timing.deviceLines[i]))) +
                    QStringLiteral("</tr>\n");
        page += QStringLiteral("</table>\n");
    }
    page += QStringLiteral("<h2>Subscriptions</h2>\n");
    if (timing.subscriptions.empty()) {
        page += QStringLiteral("<p>The recording holds no subscription.</p>\n");
    } else {
        page += QStringLiteral("<table>\n<tr><th>subscription</th><th>card</th><th>PPIs</th>"
                               "<th>identity</th><th>notifications</th><th>per second</th>"
                               "<th>min gap</th><th>median gap</th><th>p99 gap</th>"
                               "<th>max gap</th></tr>\n");
        for (const SubscriptionTiming &s : timing.subscriptions)
            page += figuresRow(timing, s);
        page += QStringLiteral("</table>\n");
        for (const SubscriptionTiming &s : timing.subscriptions)
            page += QStringLiteral("<figure>\n") + inlineSvg(subscriptionSvg(timing, s)) +
                    QStringLiteral("\n</figure>\n");
    }
    page += QStringLiteral("</body>\n</html>\n");
    return page.toUtf8();
}

bool IsReportOutput(const QString &path) {
    return endsWithAny(path, {".svg", ".html", ".htm"});
}

int RunReport(const ReportOptions &options) {
    QString error;
    const std::optional<RecordingTiming> timing = ReadRecordingTiming(options.recordingPath, error);
    if (!timing) {
        PrintError(error.toStdString());
        return kExitTrouble;
    }
    // Drawing text needs the toolkit's fonts, which a QGuiApplication brings; the offscreen
    // platform needs no display.
    static char name[] = "quorvel-probe", platformOption[] = "-platform", platform[] = "offscreen";
    static char *arguments[] = {name, platformOption, platform, nullptr};
    static int argumentCount = 3;
    // Qt looks for a runtime folder that drawing into a file does not use, and says so on every
    // run where none is set, as in a build server's job.
    static const QtMessageHandler qtHandler = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            if (type != QtWarningMsg ||
                !message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
                qtHandler(type, context, message);
        });
    QGuiApplication application(argumentCount, arguments);

    const QByteArray picture =
        isHtml(options.outputPath) ? TimingHtml(*timing) : TimingSvg(*timing);
    QSaveFile file(options.outputPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(picture) != picture.size() ||
        !file.commit()) {
        PrintError(QStringLiteral("cannot write %1: %2")
                       .arg(options.outputPath, file.errorString())
                       .toStdString());
        return kExitTrouble;
    }
    for (const SubscriptionTiming &s : timing->subscriptions) {
        const GapFigures figures = GapFiguresOf(s.notificationUs);
        if (!PrintLine(options.json ? JsonText(figuresObject(s, figures))
                                    : figuresLine(s, figures).toStdString()))
            return kExitFailure;
    }
    PrintLine(options.json
                  ? JsonText({{"written", options.outputPath},
                              {"subscriptions", static_cast<qint64>(timing->subscriptions.size())}})
                  : QStringLiteral("wrote %1").arg(options.outputPath).toStdString());
    return kExitSuccess;
}

} // namespace quorvel::probe
