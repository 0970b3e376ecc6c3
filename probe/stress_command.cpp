// quorvel-probe stress: rounds of every check, each with a seed of its own, until the budget
// ends or a check fails.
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
    round.names = CheckNames();
    round.times = request.times;
    round.format = request.json ? CheckFormat::Json : CheckFormat::Plain;
    uint64_t seed = request.seed.value_or(FreshSeed());
    int rounds = 0;
    do {
        round.seed = seed;
        ++rounds;
        if (const int status = RunChecks(library, round); status != kExitSuccess)
            return status;
        seed = nextSeed(seed);
    } while (Clock::now() < deadline);
    const QString summary = QStringLiteral("stress: %1 %2 of every check, no check failed")
                                .arg(rounds)
                                .arg(rounds == 1 ? "round" : "rounds");
    PrintLine(request.json ? JsonText({{"stress", QJsonObject{{"rounds", rounds}}}})
                           : summary.toStdString());
    return kExitSuccess;
}

} // namespace quorvel::probe
