// quorvel-probe stress: rounds of every check, each round with plans drawn from a seed of its
// own, until the time is up or a check fails.
#include "check_command.h"

#include "probe_support.h"

#include <random>

namespace quorvel::probe {

int RunStress(const QStringList &names, const CheckTimes &times, CheckFormat format,
              std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    std::mt19937_64 seeds(
        times.seed.value_or((uint64_t{std::random_device()()} << 32) | std::random_device()()));
    int rounds = 0;
    do {
        CheckTimes round = times;
        round.seed = seeds();
        ++rounds;
        if (format == CheckFormat::Plain && !PrintLine("stress round " + std::to_string(rounds) +
                                                       ", seed " + std::to_string(*round.seed)))
            return kExitFailure;
        if (const int status = RunChecks(names, round, format, std::nullopt); status != 0)
            return status;
    } while (Clock::now() < deadline);
    if (format == CheckFormat::Plain)
        PrintLine("stress: " + std::to_string(rounds) + (rounds == 1 ? " round" : " rounds") +
                  " of " + std::to_string(names.size()) + " checks, none failed");
    return kExitSuccess;
}

} // namespace quorvel::probe
