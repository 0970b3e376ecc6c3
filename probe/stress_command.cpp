// quorvel-probe stress: rounds of the checks, each round with plans drawn from a seed of its
// own, until the budget ends or a check fails.
#include "check_command.h"
#include "probe_output.h"
#include "receivers.h"

#include <QJsonObject>

namespace quorvel::probe {

// Runs the named checks round after round with one CheckRequest built from the request, changing
// only its seed. The first status other than kExitSuccess is returned at once, so one failing
// round ends the stress.
int RunStress(const LibraryFile &library, const StressRequest &request) {
    const auto deadline = Clock::now() + request.budget;
    CheckRequest round;
    round.names = request.names;
    round.times = request.times;
    round.format = request.format;
    uint64_t seed = request.seed.value_or(FreshSeed());
    int rounds = 0;
    // A do-while, so a budget that is already spent still runs one round.
    do {
        // Both seeds are set, the request's and its times', so each round and its plans draw from
        // one seed.
        round.seed = seed;
        round.times.seed = seed;
        ++rounds;
        if (request.format == CheckFormat::Plain &&
            !PrintLine("stress round " + std::to_string(rounds) + ", seed " + std::to_string(seed)))
            return kExitFailure;
        if (const int status = RunChecks(library, round); status != kExitSuccess)
            return status;
        // Each next seed comes from the one before, so the seeds run on from the first round's.
        seed = NextSeed(seed);
    } while (Clock::now() < deadline);
    const QString summary = QStringLiteral("stress: %1 %2 of %3 checks, none failed")
                                .arg(rounds)
                                .arg(rounds == 1 ? "round" : "rounds")
                                .arg(request.names.size());
    // JSON output carries only the round count, and a format that is neither JSON nor plain prints
    // no summary.
    if (request.format == CheckFormat::Json)
        PrintLine(JsonText({{"stress", QJsonObject{{"rounds", rounds}}}}));
    else if (request.format == CheckFormat::Plain)
        PrintLine(summary.toStdString());
    return kExitSuccess;
}

} // namespace quorvel::probe
