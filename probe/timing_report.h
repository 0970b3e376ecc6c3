#pragma once

// The report command: reads one recording, or two to compare, draws the pictures of their timing
// (timing_pictures.h) into a file and prints each subscription's figures.

#include "timing_figures.h"

#include <QString>

namespace quorvel::probe {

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
