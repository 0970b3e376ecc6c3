#pragma once

// The report command: a picture of a recording's timing. Per subscription, its notifications
// over time and the histogram of the gaps between them, with the median and the 99th percentile
// marked and the rate in the title; as an SVG picture, or as an HTML page that adds the
// recording's cards and a table of the figures.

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

// Reads the recording at `path`; none, with `error` set, when it cannot be read or is no valid
// recording.
std::optional<RecordingTiming> ReadRecordingTiming(const QString &path, QString &error);

// The gaps between successive notifications and what they come to.
struct GapFigures {
    std::size_t notifications = 0;
    std::vector<double> gapsMs; // ascending
    // Of two notifications or more only:
    double perSecond = 0; // gaps over the time from the first notification to the last
    double minMs = 0;
    double medianMs = 0; // the nearest-rank 50th percentile of the gaps
    double p99Ms = 0;    // the nearest-rank 99th percentile
    double maxMs = 0;

    bool hasGaps() const { return !gapsMs.empty(); }
};

GapFigures GapFiguresOf(const std::vector<int64_t> &notificationUs);

// The pictures. They draw text, so a QGuiApplication must exist.
QByteArray TimingSvg(const RecordingTiming &timing);
QByteArray TimingHtml(const RecordingTiming &timing);

struct ReportOptions {
    QString recordingPath;
    QString outputPath; // ends in .svg, or .html or .htm
    bool json = false;
};

// True when the output path names a format the report writes.
bool IsReportOutput(const QString &path);

// Reads the recording, writes the picture and prints the figures of each subscription, a line
// each. It makes the QGuiApplication it draws with, so no other application object may exist.
// Returns the exit status.
int RunReport(const ReportOptions &options);

} // namespace quorvel::probe
