#pragma once

// The pictures of a recording's timing. Every subscription as a lane on one time axis, then per
// subscription its gaps over time and the histogram of the gaps around the period, with the
// median, the 99th percentile and the expected period marked; as an SVG picture, or as an HTML
// page that adds the recording's cards and a table of the figures.

#include "timing_figures.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::probe {

// What the timing report shows of a recording.
struct RecordingTiming {
    QString name;                         // the file's name, for the titles
    std::vector<std::string> deviceLines; // the cards as the window lists them
    std::vector<SubscriptionTiming> subscriptions;
    int64_t endUs = 0; // the last time the recording holds
};

// The recording's subscription of identity `id`; none when it holds no such one.
const SubscriptionTiming *SubscriptionWithId(const RecordingTiming &timing, uint32_t id);

// The pictures, with the expected period as a band when the thresholds give one. They draw
// text, so a QGuiApplication must exist.
// With `compared`, the second recording is drawn on the same axes, each subscription beside the
// one of the same id in the first.
QByteArray TimingSvg(const RecordingTiming &timing, const TimingThresholds &thresholds = {},
                     const RecordingTiming *compared = nullptr);
QByteArray TimingHtml(const RecordingTiming &timing, const TimingThresholds &thresholds = {},
                      const RecordingTiming *compared = nullptr);

} // namespace quorvel::probe
