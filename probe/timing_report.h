#pragma once

// The report command: a picture of a recording's timing. Every subscription as a lane on one
// time axis, then per subscription its gaps over time and the histogram of the gaps around the
// period, with the median, the 99th percentile and the expected period marked; as an SVG
// picture, or as an HTML page that adds the recording's cards and a table of the figures.

#include "result.h"
#include "timing_figures.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::probe {

// One subscription of a recording and the times of its notifications.
struct SubscriptionTiming {
    uint32_t id = 0;
    int32_t card = 0;
    uint32_t ppis = 0;
    uint32_t context = 0;
    std::vector<int64_t> notificationUs; // microseconds since the recording began, in order
};

// What the timing report shows of a recording.
struct RecordingTiming {
    QString name;                         // the file's name, for the titles
    std::vector<std::string> deviceLines; // the cards as the window lists them
    std::vector<SubscriptionTiming> subscriptions;
    int64_t endUs = 0; // the last time the recording holds
};

// Reads the recording at `path`; fails when it cannot be read or is no valid recording.
Result<RecordingTiming> ReadRecordingTiming(const QString &path);

// The figures of one subscription's notifications; with `gaps`, also what was streamed.
TimingFigures FiguresOf(const SubscriptionTiming &s, GapStream *gaps = nullptr);

// The pictures, with the expected period as a band when the thresholds give one. They draw
// text, so a QGuiApplication must exist.
// With `compared`, the second recording is drawn on the same axes, each subscription beside the
// one of the same id in the first.
QByteArray TimingSvg(const RecordingTiming &timing, const TimingThresholds &thresholds = {},
                     const RecordingTiming *compared = nullptr);
QByteArray TimingHtml(const RecordingTiming &timing, const TimingThresholds &thresholds = {},
                      const RecordingTiming *compared = nullptr);

struct ReportOptions {
    QString recordingPath;
    QString comparedPath; // a second recording, compared with the first; empty: none
    QString outputPath;   // ends in .svg, or .html or .htm
    bool json = false;
    TimingThresholds thresholds; // a figure beyond one fails the report
};

// True when the output path names a format the report writes.
bool IsReportOutput(const QString &path);

// Reads the recording, writes the picture and prints the figures of each subscription, a line
// each, then, comparing two, each figure's change from the first to the second, and last a
// line for each threshold broken (the status is then 1). It makes the QGuiApplication
// it draws with, so no other application object may exist. Returns the exit status.
int RunReport(const ReportOptions &options);

} // namespace quorvel::probe
