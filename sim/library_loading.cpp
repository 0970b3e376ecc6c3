/*
 * Works out which cards the simulator offers and fills PlayedCards with them. LoadCards looks
 * first at the replay variable, which the mode and speed variables can refine, then at the
 * configuration variable, and otherwise uses DefaultCards. A configuration may itself name a
 * replay, whose relative path then starts at the configuration file's folder. Configured cards are
 * numbered in order, while a replay takes its cards and subscriptions from a scan of the
 * recording. Every failure is reported on stderr and returns before PlayedCards is changed.
 */
#include "library_loading.h"

#include "card_config.h"
#include "recording.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::sim {

namespace {

constexpr const char *kConfigVariable = "QUORVEL_SIM_CONFIG";
constexpr const char *kTraceVariable = "QUORVEL_SIM_TRACE";
constexpr const char *kReplayVariable = "QUORVEL_SIM_REPLAY";
constexpr const char *kReplayModeVariable = "QUORVEL_SIM_REPLAY_MODE";
constexpr const char *kReplaySpeedVariable = "QUORVEL_SIM_REPLAY_SPEED";

// The file is read in 4096-byte chunks until fread returns 0, and ferror tells a read error from
// the end of the file. errno is saved across fclose so that the caller's strerror reports the read
// or open failure, not a failure from closing.
bool readFile(const char *path, std::string &text) {
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
        return false;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    const bool ok = !std::ferror(file);
    const int error = errno;
    std::fclose(file);
    errno = error; // for the report of a failed read
    return ok;
}

// Where a path in the configuration file leads: a relative one starts at the file's folder.
std::string besideConfig(const std::string &path, std::string_view configPath) {
    // With path data.rec and the configuration at /etc/sim/cards.conf, this gives
    // /etc/sim/data.rec. An absolute path, or a configuration path without a slash, leaves path as
    // it is.
    const size_t slash = configPath.rfind('/');
    if (path.starts_with('/') || slash == std::string_view::npos)
        return path;
    return std::string(configPath.substr(0, slash + 1)) + path;
}

void loadReplay(const ReplaySettings &settings, PlayedCards &played) {
    // Read once from end to end to check it and learn its cards and subscriptions; the
    // notifications are read again from the file as they are played.
    const Result<std::shared_ptr<recording::RecordingFile>> opened =
        recording::RecordingFile::Open(settings.file);
    std::string error = opened.error;
    std::shared_ptr<const recording::RecordingFile> file = opened.value;
    recording::RecordingScan scan;
    // Scan runs only when Open succeeded, and an error from either step ends the load before
    // played is touched.
    if (file) {
        scan = file->Scan(settings.file);
        error = scan.error;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "libMIRDAX (simulated): replay: %s; no cards offered\n",
                     error.c_str());
        return;
    }
    if (!scan.warning.empty())
        std::fprintf(stderr, "libMIRDAX (simulated): replay: %s\n", scan.warning.c_str());
    // Cards listed in the recording get the indices 0, 1, 2 and so on, in scan order.
    std::map<int32_t, std::unique_ptr<Card>> cards;
    for (size_t index = 0; index < scan.cards.size(); ++index)
        cards.emplace(static_cast<int32_t>(index), std::make_unique<Card>(scan.cards[index]));
    // Each recorded subscription becomes a run of its card, listed or not.
    for (const auto &recorded : scan.subscriptions) {
        // operator[] makes an empty slot for a card index missing from the recording's card list;
        // that slot gets an UnlistedCard, so its runs still have a card to belong to.
        auto &card = cards[recorded.subscription.card];
        if (!card)
            card = std::make_unique<Card>(UnlistedCard{});
        card->runs.push_back({.recorded = recorded});
    }
    played.replayLoops = settings.loop;
    played.replaySpeed = settings.speed;
    // The RecordingFile is kept in played so that the notifications can be read from it again as
    // they are played.
    played.replayFile = std::move(file);
    played.cards = std::move(cards);
    // count comes from the scan rather than from cards.size(), since cards may also hold entries
    // for unlisted cards.
    played.count = scan.cardCount;
}

} // namespace

CardConfig RecordedCardConfig(const recording::CardRecord &record) {
    CardConfig config;
    config.deviceId = record.deviceId;
    // The name is set only when the record holds one; otherwise it stays without a value, so the
    // card reports no name.
    if (record.nameSize > 0)
        config.name = record.name;
    // As many PPIs as a recorded subscription may hold.
    config.ppis = kMostPpis;
    config.queryFails = record.result == 0;
    return config;
}

void OpenTrace(TraceLog &trace) {
    const char *tracePath = std::getenv(kTraceVariable);
    // An unset or empty variable means no trace. Only a failed open is reported, and loading goes
    // on either way.
    if (tracePath && *tracePath && !trace.open(tracePath)) {
        std::fprintf(stderr, "libMIRDAX (simulated): %s \"%s\" cannot be written: %s\n",
                     kTraceVariable, tracePath, std::strerror(errno));
    }
}

void LoadCards(PlayedCards &played) {
    std::vector<CardConfig> configs;
    // A non-empty replay variable wins: the configuration variable is then not read at all.
    if (const char *replayPath = std::getenv(kReplayVariable); replayPath && *replayPath) {
        ReplaySettings settings{.file = replayPath};
        // An unset or empty mode or speed variable is skipped and keeps its default; a bad value
        // ends loading with no cards taken.
        for (const auto &[variable, key] :
             {std::pair{kReplayModeVariable, "mode"}, std::pair{kReplaySpeedVariable, "speed"}}) {
            const char *value = std::getenv(variable);
            if (!value || !*value)
                continue;
            if (const Result<> applied = ApplyReplaySetting(key, value, settings); !applied.ok()) {
                std::fprintf(stderr, "libMIRDAX (simulated): %s: %s; no cards offered\n", variable,
                             applied.error.c_str());
                return;
            }
        }
        loadReplay(settings, played);
        return;
    }
    const char *configPath = std::getenv(kConfigVariable);
    if (!configPath || !*configPath) {
        configs = DefaultCards();
    } else {
        std::string text;
        // errno is cleared first so that a failure which sets no errno does not print a stale
        // message.
        errno = 0;
        if (!readFile(configPath, text)) {
            std::fprintf(stderr,
                         "libMIRDAX (simulated): %s \"%s\" cannot be read: %s; no cards offered\n",
                         kConfigVariable, configPath, std::strerror(errno));
            return;
        }
        ConfigResult result = ParseConfig(text);
        if (!result.ok()) {
            std::fprintf(stderr, "libMIRDAX (simulated): %s \"%s\": %s; no cards offered\n",
                         kConfigVariable, configPath, result.error.c_str());
            return;
        }
        // A configuration with a replay line holds no cards, so the replay is loaded in place of
        // the card loop below.
        if (result.replay) {
            result.replay->file = besideConfig(result.replay->file, configPath);
            loadReplay(*result.replay, played);
            return;
        }
        configs = std::move(result.cards);
    }
    // Indices continue from played.cards.size(), so when played starts empty the cards are
    // numbered 0, 1, 2, and count ends one above the last index.
    for (auto &config : configs) {
        const auto index = static_cast<int32_t>(played.cards.size());
        played.cards.emplace(index, std::make_unique<Card>(std::move(config)));
        played.count = index + 1;
    }
}

} // namespace quorvel::sim
