#include "timing_report.h"

#include "card_listing.h"
#include "line_text.h"
#include "percentile.h"
#include "probe_output.h"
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

// --- Texts ---

QString qs(const std::string &text) {
    return QString::fromStdString(text);
}

QString msText(double us) {
    return qs(MsText(us));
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

QString identityOf(const SubscriptionTiming &s) {
    return '<' + latin1(subscriptions::IdentityText(s.context)) + '>';
}

QString subscriptionTitle(const RecordingTiming &timing, const SubscriptionTiming &s) {
    return QStringLiteral("Subscription %1 to %2, %3 PPI%4 %5")
        .arg(s.id)
        .arg(deviceLineOfCard(timing, s.card))
        .arg(s.ppis)
        .arg(s.ppis == 1 ? "" : "s")
        .arg(identityOf(s));
}

// The figures under a subscription's title, in two lines.
QStringList figuresLines(const TimingFigures &f) {
    if (!f.hasGaps())
        return {QStringLiteral("%1 notification%2, no rate")
                    .arg(f.notifications)
                    .arg(f.notifications == 1 ? "" : "s")};
    return {QStringLiteral("%1 notifications, %2 per second, period (median gap) %3, jitter: "
                           "sd %4, p99 − p1 %5, drift %6 ppm")
                .arg(f.notifications)
                .arg(qs(RateText(f.perSecond)), msText(double(f.medianGapUs)), msText(f.stddevUs),
                     msText(double(f.jitterUs())))
                .arg(f.driftPpm, 0, 'f', 1),
            QStringLiteral("gaps: min %1, p99 %2, p99.9 %3; longest %4 from %5 to %6; missed "
                           "interrupts: %7")
                .arg(msText(double(f.minGapUs)), msText(double(f.p99GapUs)),
                     msText(double(f.p999GapUs)), msText(double(f.maxGapUs)),
                     qs(SecondsText(f.maxGapStartUs())), qs(SecondsText(f.maxGapEndUs)),
                     qs(MissedText(f)))};
}

// --- Drawing ---

constexpr int kWidth = 1200;
constexpr int kHeaderHeight = 44;
constexpr qreal kPlotLeft = 170;
constexpr qreal kPlotRight = kWidth - 40;
constexpr int kLaneHeight = 26;
constexpr int kGapPlotHeight = 170;
constexpr int kHistogramHeight = 140;
constexpr int kPanelHeight = 92 + kGapPlotHeight + 80 + kHistogramHeight + 70;
constexpr int kHistogramBins = 100;

const QColor kInk(0x21, 0x21, 0x21);
const QColor kFaint(0x61, 0x61, 0x61);
const QColor kGrid(0xDD, 0xE1, 0xE6);
const QColor kPlotBackground(0xF5, 0xF7, 0xFA);
const QColor kTick(0x37, 0x47, 0x4F);
const QColor kRange(0x9F, 0xB6, 0xD6);
const QColor kBar(0x8A, 0xA4, 0xC8);
const QColor kMedianColor(0x15, 0x65, 0xC0);
const QColor kP99Color(0xC6, 0x28, 0x28);
const QColor kStallColor(0xE6, 0x51, 0x00);
const QColor kLaneStallColor(0xF8, 0xC9, 0xA6);
const QColor kBandColor(0x2E, 0x7D, 0x32, 0x40);

QFont fontOf(int pixels, bool bold = false) {
    QFont font(QStringLiteral("sans-serif"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

qreal textWidth(const QString &text, int pixels = 12, bool bold = false) {
    return QFontMetricsF(fontOf(pixels, bold)).horizontalAdvance(text);
}

// Draws the text, cut short with an ellipsis where it would pass `right`.
void drawText(QPainter &painter, QPointF at, const QString &text, const QColor &color,
              int pixels = 12, bool bold = false, qreal right = kWidth - 10) {
    painter.setFont(fontOf(pixels, bold));
    painter.setPen(color);
    painter.drawText(at,
                     QFontMetricsF(painter.font())
                         .elidedText(text, Qt::ElideRight, std::max<qreal>(right - at.x(), 20)));
}

// About `wanted` round steps (1, 2 or 5 times a power of ten) from `low` to `high`.
std::vector<double> niceTicks(double low, double high, int wanted) {
    std::vector<double> ticks;
    if (!(high > low))
        return {low};
    const double rough = (high - low) / wanted;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = 10 * power;
    for (const double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= rough) {
            step = factor * power;
            break;
        }
    }
    for (double tick = std::ceil(low / step) * step; tick <= high + step * 1e-9; tick += step)
        ticks.push_back(std::abs(tick) < step * 1e-9 ? 0 : tick);
    return ticks;
}

// A tick's label with as many decimals as the step between ticks needs; on a log axis, as the
// value itself needs.
QString tickText(double value, const std::vector<double> &ticks, const QString &unit,
                 bool log = false) {
    const double step = ticks.size() > 1 && !log ? ticks[1] - ticks[0] : std::abs(value);
    const int decimals = step > 0 ? std::clamp(int(-std::floor(std::log10(step) + 1e-9)), 0, 6) : 0;
    return QString::number(value, 'f', decimals) + unit;
}

// An axis of values onto pixels, linear or logarithmic.
struct Axis {
    double low = 0, high = 1;
    bool log = false;
    qreal from = 0, to = 1; // pixels of `low` and `high`

    qreal at(double value) const {
        double share = 0;
        if (log)
            share = (std::log10(std::max(value, low)) - std::log10(low)) /
                    (std::log10(high) - std::log10(low));
        else
            share = (value - low) / (high - low);
        return from + (to - from) * std::clamp(share, -0.02, 1.02);
    }
    std::vector<double> ticks(int wanted) const {
        if (!log)
            return niceTicks(low, high, wanted);
        std::vector<double> result;
        for (double decade = std::pow(10.0, std::floor(std::log10(low))); decade <= high;
             decade *= 10) {
            for (const double factor : {1.0, 2.0, 5.0}) {
                const double tick = factor * decade;
                if (tick >= low * (1 - 1e-9) && tick <= high * (1 + 1e-9))
                    result.push_back(tick);
            }
        }
        return result;
    }
};

// The x axis's ticks and labels under a plot, and its title; vertical grid lines through it.
void drawXAxis(QPainter &painter, QRectF plot, const Axis &axis, double unitScale,
               const QString &unit, const QString &title) {
    const std::vector<double> ticks = axis.ticks(8);
    std::vector<double> shownTicks;
    for (const double tick : ticks)
        shownTicks.push_back(tick / unitScale);
    qreal lastRight = -1e9;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const qreal x = axis.at(ticks[i]);
        painter.setPen(QPen(kGrid, 1));
        painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        painter.setPen(QPen(kFaint, 1));
        painter.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 4));
        const QString label = tickText(shownTicks[i], shownTicks, unit, axis.log);
        const qreal width = textWidth(label, 11);
        const qreal left = std::clamp(x - width / 2, plot.left() - 20, plot.right() + 20 - width);
        if (left > lastRight + 6) {
            drawText(painter, {left, plot.bottom() + 16}, label, kFaint, 11);
            lastRight = left + width;
        }
    }
    drawText(painter, {plot.center().x() - textWidth(title, 11) / 2, plot.bottom() + 31}, title,
             kFaint, 11);
}

// The y axis's ticks and labels left of a plot, with horizontal grid lines, and its title.
void drawYAxis(QPainter &painter, QRectF plot, const Axis &axis, double unitScale,
               const QString &unit, const QString &title) {
    std::vector<double> ticks = axis.ticks(4);
    std::vector<double> shownTicks;
    for (const double tick : ticks)
        shownTicks.push_back(tick / unitScale);
    qreal lastTop = 1e9;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const qreal y = axis.at(ticks[i]);
        painter.setPen(QPen(kGrid, 1));
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        const QString label = tickText(shownTicks[i], shownTicks, unit, axis.log);
        if (y < lastTop - 12) {
            drawText(painter, {plot.left() - 8 - textWidth(label, 11), y + 4}, label, kFaint, 11);
            lastTop = y;
        }
    }
    painter.save();
    painter.translate(20, plot.center().y() + textWidth(title, 11) / 2);
    painter.rotate(-90);
    drawText(painter, {0, 0}, title, kFaint, 11, false, 1e6);
    painter.restore();
}

// The expected period's band across a plot whose gap axis runs along `vertical`.
void drawBand(QPainter &painter, QRectF plot, const Axis &gapAxis, bool vertical,
              const TimingThresholds &thresholds) {
    if (!thresholds.periodUs)
        return;
    const double low = *thresholds.periodUs - thresholds.periodToleranceUs;
    const double high = *thresholds.periodUs + thresholds.periodToleranceUs;
    const qreal a = gapAxis.at(low), b = gapAxis.at(high);
    QRectF band = vertical ? QRectF(plot.left(), std::min(a, b), plot.width(), std::abs(a - b))
                           : QRectF(std::min(a, b), plot.top(), std::abs(a - b), plot.height());
    band = band.intersected(plot);
    if (band.width() < 2 && !vertical)
        band.adjust(-1, 0, 1, 0);
    if (band.height() < 2 && vertical)
        band.adjust(0, -1, 0, 1);
    painter.fillRect(band, kBandColor);
}

// What a subscription's plots are scaled to: its own recording and figures, or, where two
// recordings are compared, both, so that they are drawn on the same axes.
struct Scales {
    int64_t endUs = 1;
    int64_t minGapUs = 0, maxGapUs = 0, p1GapUs = 0, p99GapUs = 0, medianGapUs = 0;
};

Scales scalesOf(int64_t endUs, const std::vector<TimingFigures> &figures) {
    Scales scales{.endUs = std::max<int64_t>(endUs, 1)};
    bool first = true;
    for (const TimingFigures &f : figures) {
        if (!f.hasGaps())
            continue;
        scales.minGapUs = first ? f.minGapUs : std::min(scales.minGapUs, f.minGapUs);
        scales.maxGapUs = first ? f.maxGapUs : std::max(scales.maxGapUs, f.maxGapUs);
        scales.p1GapUs = first ? f.p1GapUs : std::min(scales.p1GapUs, f.p1GapUs);
        scales.p99GapUs = first ? f.p99GapUs : std::max(scales.p99GapUs, f.p99GapUs);
        scales.medianGapUs = first ? f.medianGapUs : std::max(scales.medianGapUs, f.medianGapUs);
        first = false;
    }
    return scales;
}

// The time axis of all the lanes and plots: from the start to the end of the recording, or of
// the longer of two.
Axis timeAxis(int64_t endUs) {
    return {
        .low = 0, .high = double(std::max<int64_t>(endUs, 1)), .from = kPlotLeft, .to = kPlotRight};
}

QString laneLabel(const QString &recording, const SubscriptionTiming &s) {
    return QStringLiteral("%1%2: card %3 %4")
        .arg(recording)
        .arg(s.id)
        .arg(s.card)
        .arg(identityOf(s));
}

// The recordings of a report: one, or two compared, each with the mark that tells its lanes.
struct Drawn {
    const RecordingTiming *timing;
    QString mark; // "" alone; "A " and "B " when compared
};

int64_t endOf(const std::vector<Drawn> &drawn) {
    int64_t end = 1;
    for (const Drawn &d : drawn)
        end = std::max(end, d.timing->endUs);
    return end;
}

std::size_t laneCount(const std::vector<Drawn> &drawn) {
    std::size_t lanes = 0;
    for (const Drawn &d : drawn)
        lanes += d.timing->subscriptions.size();
    return lanes;
}

// Every subscription as a lane on one time axis: a tick in every pixel column that holds a
// notification, as high as its share of the lane's fullest column, and the longest gap marked.
qreal drawLanes(QPainter &painter, qreal top, const std::vector<Drawn> &drawn) {
    QString title = QStringLiteral("Notifications of every subscription");
    if (drawn.size() > 1)
        title += QStringLiteral(": A %1, B %2")
                     .arg(shown(drawn[0].timing->name), shown(drawn[1].timing->name));
    drawText(painter, {20, top + 20}, title, kInk, 14, true);
    const Axis time = timeAxis(endOf(drawn));
    const qreal lanesTop = top + 32;
    const QRectF all(kPlotLeft, lanesTop, kPlotRight - kPlotLeft,
                     kLaneHeight * qreal(laneCount(drawn)));
    painter.fillRect(all, kPlotBackground);
    drawXAxis(painter, all, time, 1e6, QStringLiteral(" s"),
              QStringLiteral("time since the recording began; shaded: the longest gap of a lane, "
                             "where it is over twice the period"));
    const int columns = static_cast<int>(all.width());
    std::vector<std::pair<QString, const SubscriptionTiming *>> lanes;
    for (const Drawn &d : drawn) {
        for (const SubscriptionTiming &s : d.timing->subscriptions)
            lanes.emplace_back(d.mark, &s);
    }
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
        const SubscriptionTiming &s = *lanes[lane].second;
        const QRectF plot(kPlotLeft, lanesTop + kLaneHeight * qreal(lane), all.width(),
                          kLaneHeight - 4);
        drawText(painter, {20, plot.center().y() + 4}, laneLabel(lanes[lane].first, s), kInk, 11,
                 false, kPlotLeft - 8);
        const TimingFigures f = FiguresOf(s);
        if (f.hasGaps() && f.maxGapUs > 2 * f.medianGapUs) {
            const qreal from = time.at(double(f.maxGapStartUs()));
            const qreal to = std::max(time.at(double(f.maxGapEndUs)), from + 2);
            painter.fillRect(QRectF(from, plot.top(), to - from, plot.height()), kLaneStallColor);
        }
        std::vector<int> counts(std::size_t(columns), 0);
        for (const int64_t us : s.notificationUs)
            ++counts[std::size_t(std::clamp(int(time.at(double(us)) - kPlotLeft), 0, columns - 1))];
        const int most = std::max(1, *std::max_element(counts.begin(), counts.end()));
        painter.setPen(QPen(kTick, 1));
        for (int column = 0; column < columns; ++column) {
            if (counts[std::size_t(column)] == 0)
                continue;
            const qreal x = plot.left() + column + 0.5;
            const qreal height =
                std::max<qreal>(3, plot.height() * counts[std::size_t(column)] / most);
            painter.drawLine(QPointF(x, plot.bottom() - height), QPointF(x, plot.bottom()));
        }
    }
    return all.bottom() + 44;
}

int lanesHeight(const std::vector<Drawn> &drawn) {
    return 32 + kLaneHeight * int(laneCount(drawn)) + 44;
}

// The gaps' axis: logarithmic when they span more than a factor of ten, as a stall makes them.
Axis gapAxis(const Scales &f, const TimingThresholds &thresholds, qreal from, qreal to) {
    double low = double(std::max<int64_t>(f.minGapUs, 1)), high = double(f.maxGapUs);
    if (thresholds.periodUs) {
        low = std::min(low, std::max(1.0, *thresholds.periodUs - thresholds.periodToleranceUs));
        high = std::max(high, *thresholds.periodUs + thresholds.periodToleranceUs);
    }
    if (high / low > 10)
        return {.low = low / 1.2, .high = high * 1.2, .log = true, .from = from, .to = to};
    const double margin = std::max((high - low) * 0.1, 1.0);
    return {.low = std::max(0.0, low - margin), .high = high + margin, .from = from, .to = to};
}

// The gaps over time: per pixel column their range, a line from the shortest to the longest,
// and a dot at their median, so that one stall among millions of gaps stays in sight.
void drawGapsOverTime(QPainter &painter, QRectF plot, const Scales &scales,
                      const SubscriptionTiming &s, const TimingFigures &f,
                      const TimingThresholds &thresholds) {
    painter.fillRect(plot, kPlotBackground);
    const Axis time = timeAxis(scales.endUs);
    const Axis gaps = gapAxis(scales, thresholds, plot.bottom(), plot.top());
    drawYAxis(painter, plot, gaps, 1000, QStringLiteral(" ms"), QStringLiteral("gap"));
    drawXAxis(painter, plot, time, 1e6, QStringLiteral(" s"),
              QStringLiteral("time of the notification that ends the gap"));
    drawBand(painter, plot, gaps, true, thresholds);
    std::vector<int64_t> column;
    int columnIndex = -1;
    const auto flush = [&] {
        if (column.empty())
            return;
        const auto [lowest, highest] = std::minmax_element(column.begin(), column.end());
        const int64_t low = *lowest, high = *highest;
        auto middle = column.begin() + std::ptrdiff_t(column.size() / 2);
        std::nth_element(column.begin(), middle, column.end());
        const qreal x = plot.left() + columnIndex + 0.5;
        const bool stall = high > 2 * f.medianGapUs && high == f.maxGapUs;
        painter.setPen(QPen(stall ? kStallColor : kRange, stall ? 3 : 1));
        painter.drawLine(QPointF(x, gaps.at(double(low)) + 0.5),
                         QPointF(x, gaps.at(double(high)) - 0.5));
        if (stall) {
            // A ring around the longest gap, which may be the only gap of its column.
            painter.setPen(QPen(kStallColor, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QPointF(x, gaps.at(double(high))), 5, 5);
        }
        painter.fillRect(QRectF(x - 1, gaps.at(double(*middle)) - 1, 2, 2), kMedianColor);
        column.clear();
    };
    for (std::size_t i = 1; i < s.notificationUs.size(); ++i) {
        const int at = std::clamp(int(time.at(double(s.notificationUs[i])) - plot.left()), 0,
                                  int(plot.width()) - 1);
        if (at != columnIndex) {
            flush();
            columnIndex = at;
        }
        column.push_back(s.notificationUs[i] - s.notificationUs[i - 1]);
    }
    flush();
    if (f.maxGapUs > 2 * f.medianGapUs) {
        const QString label =
            QStringLiteral("longest gap %1 at %2")
                .arg(msText(double(f.maxGapUs)), qs(SecondsText(f.maxGapStartUs())));
        const qreal x = time.at(double(f.maxGapEndUs));
        const qreal width = textWidth(label, 11, true);
        // Beside the longest gap's ring, on the side with room, so that neither hides the other.
        const qreal left = x - 12 - width >= plot.left() + 2 ? x - 12 - width : x + 12;
        drawText(painter, {std::min(left, plot.right() - width - 2), plot.top() + 13}, label,
                 kStallColor, 11, true);
    }
}

// A vertical mark across the histogram, with its label above the plot.
void drawMark(QPainter &painter, QRectF plot, qreal x, const QString &label, const QColor &color,
              Qt::PenStyle style, int labelRow) {
    // On a whole pixel, so that a line 2 pixels wide covers two columns exactly.
    x = std::round(x);
    painter.setPen(QPen(color, 2, style, Qt::FlatCap));
    painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    const qreal width = textWidth(label, 11, true);
    const qreal left = std::clamp(x + 4, plot.left(), plot.right() - width);
    drawText(painter, {left, plot.top() - 6 - 14 * labelRow}, label, color, 11, true);
}

// The histogram of the gaps where they are: from a little below the 1st percentile to a little
// above the 99th (and the expected band), in bins of whole microseconds, with a log count axis;
// the gaps outside it are counted at its ends.
void drawHistogram(QPainter &painter, QRectF plot, const Scales &scales, const TimingFigures &f,
                   const GapStream &stream, const TimingThresholds &thresholds) {
    painter.fillRect(plot, kPlotBackground);
    const auto &counts = stream.gapCounts();
    double low = double(scales.p1GapUs), high = double(scales.p99GapUs);
    if (thresholds.periodUs) {
        low = std::min(low, *thresholds.periodUs - thresholds.periodToleranceUs);
        high = std::max(high, *thresholds.periodUs + thresholds.periodToleranceUs);
    }
    const double margin = std::max({(high - low) * 0.25, double(scales.medianGapUs) * 0.002, 5.0});
    low = std::max(0.0, std::floor(low - margin));
    high = std::ceil(high + margin);
    const double binUs = std::max(1.0, std::ceil((high - low) / kHistogramBins));
    const int bins = int(std::ceil((high - low) / binUs));
    high = low + bins * binUs;
    std::vector<uint64_t> binned(std::size_t(bins), 0);
    uint64_t below = 0, above = 0;
    for (const auto &[gap, count] : counts) {
        if (double(gap) < low)
            below += count;
        else if (double(gap) >= high)
            above += count;
        else
            binned[std::size_t((double(gap) - low) / binUs)] += count;
    }
    const uint64_t most = std::max<uint64_t>(1, *std::max_element(binned.begin(), binned.end()));
    const Axis gaps{.low = low, .high = high, .from = plot.left(), .to = plot.right()};
    const Axis countAxis{.low = 1,
                         .high = std::max(10.0, double(most)) * 1.5,
                         .log = true,
                         .from = plot.bottom(),
                         .to = plot.top()};
    drawYAxis(painter, plot, countAxis, 1, QString(), QStringLiteral("gaps (log)"));
    drawXAxis(painter, plot, gaps, 1000, QStringLiteral(" ms"),
              QStringLiteral("gap to the previous notification"));
    drawBand(painter, plot, gaps, false, thresholds);
    for (int bin = 0; bin < bins; ++bin) {
        const uint64_t count = binned[std::size_t(bin)];
        if (count == 0)
            continue;
        // A bin of one gap still shows beside a peak of millions.
        const qreal top = std::min(countAxis.at(double(count)), plot.bottom() - 2);
        const qreal left = gaps.at(low + bin * binUs), right = gaps.at(low + (bin + 1) * binUs);
        painter.fillRect(
            QRectF(left, top, std::max<qreal>(right - left - 1, 1), plot.bottom() - top), kBar);
    }
    if (below > 0)
        drawText(painter, {plot.left() + 4, plot.top() + 14},
                 QStringLiteral("← %1 shorter, from %2").arg(below).arg(msText(double(f.minGapUs))),
                 kStallColor, 11, true);
    if (above > 0) {
        const QString text =
            QStringLiteral("%1 longer, up to %2 →").arg(above).arg(msText(double(f.maxGapUs)));
        drawText(painter, {plot.right() - 4 - textWidth(text, 11, true), plot.top() + 14}, text,
                 kStallColor, 11, true);
    }
    // The two labels share a row unless they would meet.
    const qreal medianX = gaps.at(double(f.medianGapUs)), p99X = gaps.at(double(f.p99GapUs));
    const QString median = QStringLiteral("median ") + msText(double(f.medianGapUs));
    drawMark(painter, plot, medianX, median, kMedianColor, Qt::SolidLine, 1);
    drawMark(painter, plot, p99X, QStringLiteral("p99 ") + msText(double(f.p99GapUs)), kP99Color,
             Qt::DashLine, p99X - medianX < textWidth(median, 11, true) + 12 ? 0 : 1);
}

// What the marks and colours mean.
void drawLegend(QPainter &painter, QPointF at, const TimingThresholds &thresholds) {
    qreal x = at.x();
    const auto entry = [&](const std::function<void(QRectF)> &swatch, const QString &text) {
        swatch(QRectF(x, at.y() - 9, 18, 10));
        drawText(painter, {x + 24, at.y()}, text, kFaint, 11);
        x += 24 + textWidth(text, 11) + 22;
    };
    entry(
        [&](QRectF r) {
            painter.fillRect(QRectF(r.center().x() - 1, r.top(), 2, r.height()), kMedianColor);
        },
        QStringLiteral("median gap"));
    entry(
        [&](QRectF r) {
            painter.setPen(QPen(kP99Color, 2, Qt::DashLine, Qt::FlatCap));
            painter.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom()));
        },
        QStringLiteral("99th percentile"));
    entry(
        [&](QRectF r) { painter.fillRect(QRectF(r.center().x(), r.top(), 1, r.height()), kRange); },
        QStringLiteral("shortest to longest gap of a pixel column"));
    entry(
        [&](QRectF r) {
            painter.fillRect(QRectF(r.center().x() - 1, r.center().y() - 1, 2, 2), kMedianColor);
        },
        QStringLiteral("its median"));
    entry(
        [&](QRectF r) {
            painter.fillRect(QRectF(r.center().x() - 1, r.top(), 3, r.height()), kStallColor);
        },
        QStringLiteral("the longest gap"));
    if (thresholds.periodUs)
        entry([&](QRectF r) { painter.fillRect(r, kBandColor); },
              QStringLiteral("expected period"));
}

// A subscription's panel; `scales` none: its own.
void drawSubscription(QPainter &painter, qreal top, const Drawn &drawn, const SubscriptionTiming &s,
                      const TimingThresholds &thresholds,
                      std::optional<Scales> scales = std::nullopt) {
    GapStream stream;
    const TimingFigures f = FiguresOf(s, &stream);
    if (!scales)
        scales = scalesOf(drawn.timing->endUs, {f});
    const RecordingTiming &timing = *drawn.timing;
    drawText(painter, {20, top + 24},
             (drawn.mark.isEmpty() ? QString()
                                   : drawn.mark + shown(timing.name) + QStringLiteral(": ")) +
                 subscriptionTitle(timing, s),
             kInk, 14, true);
    const QStringList lines = figuresLines(f);
    for (int i = 0; i < lines.size(); ++i)
        drawText(painter, {20, top + 44 + 16 * i}, lines[i], kInk, 12);
    const QRectF gapsPlot(kPlotLeft, top + 92, kPlotRight - kPlotLeft, kGapPlotHeight);
    const QRectF histogram(kPlotLeft, gapsPlot.bottom() + 80, kPlotRight - kPlotLeft,
                           kHistogramHeight);
    if (!f.hasGaps()) {
        painter.fillRect(gapsPlot, kPlotBackground);
        drawText(painter, {gapsPlot.left() + 12, gapsPlot.center().y()},
                 QStringLiteral("fewer than two notifications: no gaps"), kFaint, 12);
        return;
    }
    drawText(painter, {20, gapsPlot.top() - 8}, QStringLiteral("gaps over time"), kFaint, 12);
    drawGapsOverTime(painter, gapsPlot, *scales, s, f, thresholds);
    drawText(painter, {20, histogram.top() - 36},
             QStringLiteral("histogram of the gaps around the period"), kFaint, 12);
    drawHistogram(painter, histogram, *scales, f, stream, thresholds);
    drawLegend(painter, {kPlotLeft, histogram.bottom() + 54}, thresholds);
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

QString reportTitle(const std::vector<Drawn> &drawn) {
    QString title = QStringLiteral("Notification timing of %1").arg(shown(drawn[0].timing->name));
    if (drawn.size() > 1)
        title += QStringLiteral(" against %1").arg(shown(drawn[1].timing->name));
    return title;
}

std::vector<Drawn> drawnOf(const RecordingTiming &timing, const RecordingTiming *compared) {
    if (!compared)
        return {{&timing, QString()}};
    return {{&timing, QStringLiteral("A ")}, {compared, QStringLiteral("B ")}};
}

// One subscription's panel, and the scales it shares with its counterpart.
struct Panel {
    Drawn drawn;
    const SubscriptionTiming *subscription;
    Scales scales;
};

const SubscriptionTiming *subscriptionWithId(const RecordingTiming &timing, uint32_t id) {
    for (const SubscriptionTiming &s : timing.subscriptions) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

// The panels in order: each subscription of the first recording, followed by the one of the
// same id in the second, both on its scales; then those only the second has.
std::vector<Panel> panelsOf(const std::vector<Drawn> &drawn) {
    std::vector<Panel> panels;
    const int64_t end = endOf(drawn);
    for (const SubscriptionTiming &s : drawn[0].timing->subscriptions) {
        const SubscriptionTiming *other =
            drawn.size() > 1 ? subscriptionWithId(*drawn[1].timing, s.id) : nullptr;
        std::vector<TimingFigures> figures{FiguresOf(s)};
        if (other)
            figures.push_back(FiguresOf(*other));
        const Scales scales = scalesOf(drawn.size() > 1 ? end : drawn[0].timing->endUs, figures);
        panels.push_back({drawn[0], &s, scales});
        if (other)
            panels.push_back({drawn[1], other, scales});
    }
    if (drawn.size() > 1) {
        for (const SubscriptionTiming &s : drawn[1].timing->subscriptions) {
            if (!subscriptionWithId(*drawn[0].timing, s.id))
                panels.push_back({drawn[1], &s, scalesOf(end, {FiguresOf(s)})});
        }
    }
    return panels;
}

QByteArray panelSvg(const std::vector<Drawn> &drawn, const Panel &panel,
                    const TimingThresholds &thresholds) {
    return svgOf(kPanelHeight, reportTitle(drawn), [&](QPainter &painter) {
        drawSubscription(painter, 0, panel.drawn, *panel.subscription, thresholds, panel.scales);
    });
}

QByteArray lanesSvg(const std::vector<Drawn> &drawn) {
    return svgOf(lanesHeight(drawn), reportTitle(drawn),
                 [&](QPainter &painter) { drawLanes(painter, 0, drawn); });
}

// --- The HTML page ---

QString escaped(const QString &text) {
    return text.toHtmlEscaped();
}

QString cell(const QString &text, bool number = false) {
    return (number ? QStringLiteral("<td class=\"n\">") : QStringLiteral("<td>")) + escaped(text) +
           QStringLiteral("</td>");
}

// The figures as a table with a column per subscription, so that the page stays narrow however
// many figures there are.
QString figuresTable(const RecordingTiming &timing) {
    std::vector<TimingFigures> figures;
    for (const SubscriptionTiming &s : timing.subscriptions)
        figures.push_back(FiguresOf(s));
    const auto row = [&](const QString &name, const std::function<QString(std::size_t)> &value,
                         bool number = true) {
        QString text = QStringLiteral("<tr><th>") + escaped(name) + QStringLiteral("</th>");
        for (std::size_t i = 0; i < figures.size(); ++i)
            text += cell(value(i), number);
        return text + QStringLiteral("</tr>\n");
    };
    const auto gap = [&](std::size_t i, const std::function<double(const TimingFigures &)> &us) {
        return figures[i].hasGaps() ? msText(us(figures[i])) : QStringLiteral("–");
    };
    QString table = QStringLiteral("<table>\n");
    table += row(QStringLiteral("subscription"),
                 [&](std::size_t i) { return QString::number(timing.subscriptions[i].id); });
    table += row(
        QStringLiteral("card"),
        [&](std::size_t i) { return deviceLineOfCard(timing, timing.subscriptions[i].card); },
        false);
    table += row(QStringLiteral("PPIs"),
                 [&](std::size_t i) { return QString::number(timing.subscriptions[i].ppis); });
    table += row(
        QStringLiteral("identity"),
        [&](std::size_t i) { return identityOf(timing.subscriptions[i]); }, false);
    table += row(QStringLiteral("notifications"),
                 [&](std::size_t i) { return QString::number(figures[i].notifications); });
    table += row(QStringLiteral("per second"), [&](std::size_t i) {
        return figures[i].hasGaps() ? qs(RateText(figures[i].perSecond)) : QStringLiteral("–");
    });
    table += row(QStringLiteral("period (median gap)"), [&](std::size_t i) {
        return gap(i, [](auto &f) { return double(f.medianGapUs); });
    });
    table += row(QStringLiteral("jitter: standard deviation"),
                 [&](std::size_t i) { return gap(i, [](auto &f) { return f.stddevUs; }); });
    table += row(QStringLiteral("jitter: p99 − p1"), [&](std::size_t i) {
        return gap(i, [](auto &f) { return double(f.jitterUs()); });
    });
    table += row(QStringLiteral("min gap"),
                 [&](std::size_t i) { return gap(i, [](auto &f) { return double(f.minGapUs); }); });
    table += row(QStringLiteral("p99 gap"),
                 [&](std::size_t i) { return gap(i, [](auto &f) { return double(f.p99GapUs); }); });
    table += row(QStringLiteral("p99.9 gap"), [&](std::size_t i) {
        return gap(i, [](auto &f) { return double(f.p999GapUs); });
    });
    table += row(QStringLiteral("max gap"),
                 [&](std::size_t i) { return gap(i, [](auto &f) { return double(f.maxGapUs); }); });
    table += row(QStringLiteral("longest gap began at"), [&](std::size_t i) {
        return figures[i].hasGaps() ? qs(SecondsText(figures[i].maxGapStartUs()))
                                    : QStringLiteral("–");
    });
    table += row(QStringLiteral("drift of the period"), [&](std::size_t i) {
        return figures[i].hasGaps()
                   ? QString::number(figures[i].driftPpm, 'f', 1) + QStringLiteral(" ppm")
                   : QStringLiteral("–");
    });
    table += row(QStringLiteral("missed interrupts"),
                 [&](std::size_t i) { return qs(MissedText(figures[i])); });
    return table + QStringLiteral("</table>\n");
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

QString subscriptionName(const SubscriptionTiming &s) {
    return QStringLiteral("subscription %1 card %2 %3").arg(s.id).arg(s.card).arg(identityOf(s));
}

QJsonObject figuresObject(const SubscriptionTiming &s, const TimingFigures &f) {
    QJsonObject object{{"subscription", static_cast<qint64>(s.id)},
                       {"card", s.card},
                       {"ppis", static_cast<qint64>(s.ppis)},
                       {"context", static_cast<qint64>(s.context)}};
    for (const FigureField &field : FiguresFields(f))
        object.insert(QString::fromStdString(field.key), field.value);
    return object;
}

} // namespace

Result<RecordingTiming> ReadRecordingTiming(const QString &path) {
    // One pass checks the file and takes every subscription's times as it goes.
    const Result<std::shared_ptr<recording::RecordingFile>> opened =
        recording::RecordingFile::Open(QFile::encodeName(path).toStdString());
    if (!opened.ok())
        return {.error = "cannot read the recording " + path.toStdString() + ": " + opened.error};
    const std::shared_ptr<recording::RecordingFile> &file = opened.value;
    const std::string name = QFileInfo(path).fileName().toStdString();
    std::unordered_map<uint32_t, std::vector<int64_t>> times; // by subscription id
    const recording::RecordingScan scan =
        file->Scan(name, [&](const recording::NotificationRecord &n) {
            times[n.subscription].push_back(n.us);
        });
    if (!scan.ok())
        return {.error = scan.error};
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
    return {.value = std::move(timing)};
}

TimingFigures FiguresOf(const SubscriptionTiming &s, GapStream *gaps) {
    GapStream own;
    GapStream &stream = gaps ? *gaps : own;
    for (const int64_t us : s.notificationUs)
        stream.add(us);
    return stream.figures();
}

QByteArray TimingSvg(const RecordingTiming &timing, const TimingThresholds &thresholds,
                     const RecordingTiming *compared) {
    const std::vector<Drawn> drawn = drawnOf(timing, compared);
    const std::vector<Panel> panels = panelsOf(drawn);
    const int height =
        kHeaderHeight +
        (panels.empty() ? 40 : lanesHeight(drawn) + int(panels.size()) * kPanelHeight);
    return svgOf(height, reportTitle(drawn), [&](QPainter &painter) {
        drawText(painter, {20, 28}, reportTitle(drawn), kInk, 18, true);
        if (panels.empty()) {
            drawText(painter, {20, kHeaderHeight + 30},
                     QStringLiteral("The recording holds no subscription."), kInk);
            return;
        }
        qreal top = drawLanes(painter, kHeaderHeight, drawn);
        for (const Panel &panel : panels) {
            drawSubscription(painter, top, panel.drawn, *panel.subscription, thresholds,
                             panel.scales);
            top += kPanelHeight;
        }
    });
}

QByteArray TimingHtml(const RecordingTiming &timing, const TimingThresholds &thresholds,
                      const RecordingTiming *compared) {
    const std::vector<Drawn> drawn = drawnOf(timing, compared);
    const QString title = escaped(reportTitle(drawn));
    QString page =
        QStringLiteral(
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<title>%1</title>\n<style>\n"
            "body { font-family: sans-serif; margin: 2em; color: #212121; max-width: 1200px; }\n"
            "h1 { overflow-wrap: anywhere; }\n"
            "table { border-collapse: collapse; margin-bottom: 1.5em; }\n"
            "th, td { border: 1px solid #cfd8dc; padding: 0.25em 0.6em; "
            "text-align: left; overflow-wrap: anywhere; }\n"
            "td.n { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }\n"
            "th { background: #eceff1; }\n"
            "figure { margin: 0 0 1.5em 0; }\n"
            "svg { max-width: 100%; height: auto; }\n"
            "</style>\n</head>\n<body>\n<h1>%1</h1>\n")
            .arg(title);
    for (const Drawn &d : drawn) {
        const RecordingTiming &t = *d.timing;
        const QString of = d.mark.isEmpty()
                               ? QString()
                               : QStringLiteral(" of %1%2").arg(d.mark, escaped(shown(t.name)));
        page += QStringLiteral("<h2>Cards%1</h2>\n").arg(of);
        if (t.deviceLines.empty()) {
            page += QStringLiteral("<p>The library reported no card.</p>\n");
        } else {
            page +=
                QStringLiteral("<table>\n<tr><th>card</th><th>as the window lists it</th></tr>\n");
            for (std::size_t i = 0; i < t.deviceLines.size(); ++i)
                page += QStringLiteral("<tr>") + cell(QString::number(i), true) +
                        cell(latin1(driver::VisibleText(t.deviceLines[i]))) +
                        QStringLiteral("</tr>\n");
            page += QStringLiteral("</table>\n");
        }
        page += QStringLiteral("<h2>Subscriptions%1</h2>\n").arg(of);
        if (t.subscriptions.empty())
            page += QStringLiteral("<p>The recording holds no subscription.</p>\n");
        else
            page += figuresTable(t);
    }
    const std::vector<Panel> panels = panelsOf(drawn);
    if (!panels.empty()) {
        page += QStringLiteral("<figure>\n") + inlineSvg(lanesSvg(drawn)) +
                QStringLiteral("\n</figure>\n");
        for (const Panel &panel : panels)
            page += QStringLiteral("<figure>\n") + inlineSvg(panelSvg(drawn, panel, thresholds)) +
                    QStringLiteral("\n</figure>\n");
    }
    page += QStringLiteral("</body>\n</html>\n");
    return page.toUtf8();
}

bool IsReportOutput(const QString &path) {
    return endsWithAny(path, {".svg", ".html", ".htm"});
}

int RunReport(const ReportOptions &options) {
    const Result<RecordingTiming> read = ReadRecordingTiming(options.recordingPath);
    const Result<RecordingTiming> compared = read.ok() && !options.comparedPath.isEmpty()
                                                 ? ReadRecordingTiming(options.comparedPath)
                                                 : Result<RecordingTiming>{};
    if (!read.ok() || !compared.ok()) {
        PrintError(read.ok() ? compared.error : read.error);
        return kExitTrouble;
    }
    const RecordingTiming &timing = read.value;
    const RecordingTiming *other = options.comparedPath.isEmpty() ? nullptr : &compared.value;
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

    const QByteArray picture = isHtml(options.outputPath)
                                   ? TimingHtml(timing, options.thresholds, other)
                                   : TimingSvg(timing, options.thresholds, other);
    QSaveFile file(options.outputPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(picture) != picture.size() ||
        !file.commit()) {
        PrintError(QStringLiteral("cannot write %1: %2")
                       .arg(options.outputPath, file.errorString())
                       .toStdString());
        return kExitTrouble;
    }
    std::vector<std::string> breaches;
    for (const Drawn &d : drawnOf(timing, other)) {
        // Compared, each line names its recording.
        const std::string of =
            d.mark.isEmpty() ? std::string() : d.timing->name.toStdString() + ": ";
        for (const SubscriptionTiming &s : d.timing->subscriptions) {
            GapStream stream;
            const TimingFigures figures = FiguresOf(s, &stream);
            const std::string subscription = of + subscriptionName(s).toStdString();
            QJsonObject object = figuresObject(s, figures);
            if (!d.mark.isEmpty())
                object.insert("recording", d.timing->name);
            if (!PrintLine(options.json ? JsonText(object)
                                        : subscription + ": " + FiguresText(figures)))
                return kExitFailure;
            for (std::string &breach : Breaches(subscription, figures, stream, options.thresholds))
                breaches.push_back(std::move(breach));
        }
    }
    if (other) {
        // What the second recording changed, figure by figure, for each subscription both hold.
        for (const SubscriptionTiming &s : timing.subscriptions) {
            const SubscriptionTiming *then = subscriptionWithId(*other, s.id);
            if (!then)
                continue;
            const std::vector<FigureField> change = FiguresChange(FiguresOf(s), FiguresOf(*then));
            if (options.json) {
                QJsonObject fields;
                for (const FigureField &field : change)
                    fields.insert(QString::fromStdString(field.key), field.value);
                PrintLine(JsonText({{"change", fields},
                                    {"subscription", static_cast<qint64>(s.id)},
                                    {"from", timing.name},
                                    {"to", other->name}}));
            } else {
                PrintLine(other->name.toStdString() + " against " + timing.name.toStdString() +
                          ", " + subscriptionName(s).toStdString() + ": " +
                          FiguresChangeText(change));
            }
        }
    }
    PrintLine(options.json
                  ? JsonText({{"written", options.outputPath},
                              {"subscriptions", static_cast<qint64>(timing.subscriptions.size())}})
                  : QStringLiteral("wrote %1").arg(options.outputPath).toStdString());
    for (const std::string &breach : breaches)
        PrintLine(options.json ? JsonText({{"failed", QString::fromStdString(breach)}}) : breach);
    return breaches.empty() ? kExitSuccess : kExitFailure;
}

} // namespace quorvel::probe
