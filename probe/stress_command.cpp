// quorvel-probe stress: rounds of the checks, each round with plans drawn from a seed of its
// own, until the budget ends or a check fails.
#include "check_command.h"
#include "probe_support.h"

#include <QJsonObject>

namespace quorvel::probe {

namespace {

// The next round's seed: one step of splitmix64, so that a run's rounds follow from its seed.
uint64_t nextSeed(uint64_t seed) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

int RunStress(const LibraryFile &library, const StressRequest &request) {
    const auto deadline = Clock::now() + request.budget;
    CheckRequest round;
    round.names = request.names;
    round.times = request.times;
    round.format = request.format;
    uint64_t seed = request.seed.value_or(FreshSeed());
    int rounds = 0;
    do {
        round.seed = seed;
        round.times.seed = seed;
        ++rounds;
        if (request.format == CheckFormat::Plain &&
            !PrintLine("stress round " + std::to_string(rounds) + ", seed " + std::to_string(seed)))
            return kExitFailure;
        if (const int status = RunChecks(library, round); status != kExitSuccess)
            return status;
        seed = nextSeed(seed);
    } while (Clock::now() < deadline);
    const QString summary = QStringLiteral("stress: %1 %2 of %3 checks, none failed")
                                .arg(rounds)
                                .arg(rounds == 1 ? "round" : "rounds")
                                .arg(request.names.size());
    if (request.format == CheckFormat::Json)
        PrintLine(JsonText({{"stress", QJsonObject{{"rounds", rounds}}}}));
    else if (request.format == CheckFormat::Plain)
        PrintLine(summary.toStdString());
    return kExitSuccess;
}

} // namespace quorvel::probe
