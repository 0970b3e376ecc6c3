#pragma once

#include "simulated_card.h"
#include "trace_log.h"

#include <cstdint>
#include <map>
#include <memory>

namespace quorvel::recording {
class RecordingFile;
}

namespace quorvel::sim {

// The cards the library plays: configured ones, or those of a recording with its replay.
struct PlayedCards {
    int32_t count = 0; // as GetNumCards reports it: a recording may hold 0 or less
    // By index: those counted, and those a recording subscribed to without counting them.
    std::map<int32_t, std::unique_ptr<Card>> cards;
    // The recording being played, kept open: its notifications are read as they are played.
    std::shared_ptr<const recording::RecordingFile> replayFile;
    bool replayLoops = false;
    double replaySpeed = 1.0;
};

// What the environment asks of the library, read once at its first call. A setting that cannot
// be used is reported in one line on standard error.

// Opens the trace that the environment names, if it names one.
void OpenTrace(TraceLog &trace);
// Fills in the built-in cards, the configuration's or the recording's that the environment
// names. What was asked for but is not usable gives no cards at all, so the mistake shows at
// once instead of hiding behind the built-in cards. Configured cards are added one by one, so
// that those added before a failure to get memory are there.
void LoadCards(PlayedCards &played);

} // namespace quorvel::sim
