/*
 * Reads one or two recordings, measures each subscription's notification gaps, draws the timing
 * picture and prints the figures. readRecordingTiming scans a file once, gathers notification
 * times and lParams by subscription id, and builds a RecordingTiming whose figures MeasureGaps
 * fills. RunReport reads the first recording and then the compared one, starts an offscreen
 * QGuiApplication for drawing text, and writes SVG or HTML. It then prints, in this order, each
 * subscription's figures, the changes between subscriptions with the same id, a "wrote" line, and
 * last the broken thresholds, which decide the exit status.
 */
#include "timing_report.h"

#include "timing_pictures.h"

#include "card_listing.h"
#include "line_text.h"
#include "probe_output.h"
#include "recording.h"
#include "result.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace quorvel::probe {

namespace {

// The window's line of a card, from what the recording keeps of its query.
std::string deviceLineOf(int32_t index, const recording::CardRecord &card) {
    // The buffer starts zeroed and at most capacity − 1 bytes are copied, so the last byte stays
    // zero and the name passed on is always terminated, even when the recorded name fills or
    // exceeds the capacity.
    char name[kCardNameCapacity] = {};
    std::memcpy(name, card.name.data(), std::min(card.name.size(), sizeof name - 1));
    return driver::DeviceLine(index, card.result, card.deviceId, card.nameSize, name);
}

// Reads the recording at `path`; fails when it cannot be read or is no valid recording.
Result<RecordingTiming> readRecordingTiming(const QString &path) {
    // One pass checks the file and takes every subscription's times as it goes.
    const Result<std::shared_ptr<recording::RecordingFile>> opened =
        recording::RecordingFile::Open(QFile::encodeName(path).toStdString());
    if (!opened.ok())
        return {.error = "cannot read the recording " + path.toStdString() + ": " + opened.error};
    const std::shared_ptr<recording::RecordingFile> &file = opened.value;
    const std::string name = QFileInfo(path).fileName().toStdString();
    // Notifications without parameters add a time but no lParam, so a subscription's lParams can
    // be shorter than its times.
    std::unordered_map<uint32_t, std::vector<int64_t>> times, lParams; // by subscription id
    const recording::RecordingScan scan =
        file->Scan(name, [&](const recording::NotificationRecord &n) {
            // Times are appended in the order the scan gives them, which is the order
            // notificationUs promises.
            times[n.subscription].push_back(n.us);
            if (n.parameters)
                lParams[n.subscription].push_back(n.parameters->lParam);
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
        SubscriptionTiming &timed = timing.subscriptions.emplace_back();
        timed.id = s.id;
        timed.card = s.card;
        timed.ppis = s.ppis;
        timed.context = s.context;
        // operator[] makes an empty list for an id that had no notifications, so such a
        // subscription still appears, with no gaps.
        timed.notificationUs = std::move(times[s.id]);
        timed.lParams = std::move(lParams[s.id]);
        // Must follow the two moves above, since it streams notificationUs and lParams into gaps
        // and figures.
        MeasureGaps(timed);
        // The end is the latest of the subscription's start and its last notification across all
        // subscriptions, so a silent subscription still stretches the axis to its start.
        timing.endUs = std::max({timing.endUs, s.us, recorded.lastUs});
    }
    return {.value = std::move(timing)};
}

// Case is ignored, so "Timing.SVG" counts as SVG output.
bool endsWithAny(const QString &path, std::initializer_list<const char *> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](const char *suffix) {
        return path.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
    });
}

bool isHtml(const QString &path) {
    return endsWithAny(path, {".html", ".htm"});
}

std::string subscriptionName(const SubscriptionTiming &s) {
    return SubscriptionName(s.id, s.card, subscriptions::IdentityText(s.context));
}

QJsonObject figuresObject(const SubscriptionTiming &s, const TimingFigures &f) {
    QJsonObject object{{"subscription", static_cast<qint64>(s.id)},
                       {"card", s.card},
                       {"ppis", static_cast<qint64>(s.ppis)},
                       {"context", static_cast<qint64>(s.context)}};
    for (const FigureField &field : FiguresFields(f))
        object.insert(QString::fromStdString(field.key), field.value);
    if (const std::string unknown = MissedNotKnownBecause(f); !unknown.empty())
        object.insert("missed_not_known", QString::fromStdString(unknown));
    return object;
}

} // namespace

bool IsReportOutput(const QString &path) {
    return endsWithAny(path, {".svg", ".html", ".htm"});
}

int RunReport(const ReportOptions &options) {
    const Result<RecordingTiming> read = readRecordingTiming(options.recordingPath);
    // The second recording is read only when the first was read and a compared path is given.
    const Result<RecordingTiming> compared = read.ok() && !options.comparedPath.isEmpty()
                                                 ? readRecordingTiming(options.comparedPath)
                                                 : Result<RecordingTiming>{};
    if (!read.ok() || !compared.ok()) {
        // The first recording's error is reported first; the compared one's only when the first
        // was read.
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
    // Lives until RunReport returns, covering the drawing below.
    QGuiApplication application(argumentCount, arguments);

    const QByteArray picture = isHtml(options.outputPath)
                                   ? TimingHtml(timing, options.thresholds, other)
                                   : TimingSvg(timing, options.thresholds, other);
    // QSaveFile replaces the output only on commit, so a failed or short write leaves any earlier
    // file as it was.
    QSaveFile file(options.outputPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(picture) != picture.size() ||
        !file.commit()) {
        PrintError(QStringLiteral("cannot write %1: %2")
                       .arg(options.outputPath, file.errorString())
                       .toStdString());
        return kExitTrouble;
    }
    // Breaches are gathered here and printed only after every figure line and the "wrote" line.
    std::vector<std::string> breaches;
    std::vector<const RecordingTiming *> recordings{&timing};
    if (other)
        recordings.push_back(other);
    for (const RecordingTiming *recording : recordings) {
        // Compared, each line names its recording.
        const std::string of = other ? recording->name.toStdString() + ": " : std::string();
        for (const SubscriptionTiming &s : recording->subscriptions) {
            const TimingFigures &figures = s.figures;
            const std::string subscription = of + subscriptionName(s);
            QJsonObject object = figuresObject(s, figures);
            if (other)
                object.insert("recording", recording->name);
            // A failed print ends the report at once with the failure status, after the picture
            // has already been written.
            if (!PrintLine(options.json ? JsonText(object)
                                        : subscription + ": " + FiguresText(figures)))
                return kExitFailure;
            for (std::string &breach : Breaches(subscription, figures, s.gaps, options.thresholds))
                breaches.push_back(std::move(breach));
        }
    }
    if (other) {
        // What the second recording changed, figure by figure, for each subscription both hold.
        for (const SubscriptionTiming &s : timing.subscriptions) {
            // Subscriptions are matched by id; those found only in the compared recording get no
            // change line.
            const SubscriptionTiming *then = SubscriptionWithId(*other, s.id);
            if (!then)
                continue;
            // Changes run from the first recording's figures to the compared one's.
            const std::vector<FigureField> change = FiguresChange(s.figures, then->figures);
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
                          ", " + subscriptionName(s) + ": " + FiguresChangeText(change));
            }
        }
    }
    PrintLine(options.json
                  ? JsonText({{"written", options.outputPath},
                              {"subscriptions", static_cast<qint64>(timing.subscriptions.size())}})
                  : QStringLiteral("wrote %1").arg(options.outputPath).toStdString());
    for (const std::string &breach : breaches)
        PrintLine(options.json ? JsonText({{"failed", QString::fromStdString(breach)}}) : breach);
    // The status is success only when no subscription of either recording broke a threshold.
    return breaches.empty() ? kExitSuccess : kExitFailure;
}

} // namespace quorvel::probe
