#pragma once

#include "check_reports.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvel::probe {

// How long a card is given to interrupt when --seconds is not given.
inline constexpr int kDefaultCheckSeconds = 5;
// How long an ended subscription is watched for late posts when --late-window is not given.
inline constexpr int kDefaultLateWindowMs = 1000;

// The waits of every check: how long a card is given to interrupt, and how long an ended
// subscription is watched for posts that come too late; and the seed that the checks' plans are
// drawn from, which the parent draws when none is given.
struct CheckTimes {
    std::chrono::milliseconds wait{kDefaultCheckSeconds * 1000};
    std::chrono::milliseconds lateWindow{kDefaultLateWindowMs};
    bool lateWindowGiven = false;
    std::optional<uint64_t> seed;
    // A file of steps that a check runs in place of the plan it would draw, as a FAIL's shortest
    // sequence was written.
    QString planFile;
};

// A plan file's first line names the check whose steps follow: "check unsubscribe".
inline constexpr char kPlanFileHeading[] = "check ";
// The check that the plan file names; none, with `error` set, when it cannot be read or names no
// check.
std::optional<QString> PlanFileCheck(const QString &path, QString &error);

// Which library is judged: the file named, or, when none is, the one the window would load.
struct LibraryChoice {
    QString path;           // empty: as the window finds it
    bool simulated = false; // the simulated library may be judged
};

// One step of splitmix64: seeds that follow from a seed, or a value mixed so that near inputs
// give unrelated plans.
inline uint64_t NextSeed(uint64_t seed) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The checks in the order they run.
QStringList CheckNames();
// One line per check, in that order: its name and what it checks.
QString CheckList();

// The library file to judge, read and named; none when there is none to judge, after a line on
// standard error that says why (the probe then ends with kExitTrouble).
std::optional<LibraryFile> PinLibrary(const LibraryChoice &choice);

// A seed that no run has had, for a run that was given none.
uint64_t FreshSeed();

// What `check` is asked to do.
struct CheckRequest {
    QStringList names;
    CheckTimes times;
    CheckFormat format = CheckFormat::Plain;
    std::optional<QString> junitPath;
    QString suiteName; // empty: the library's path
    std::optional<uint64_t> seed;
    bool failOnSkip = false;
    bool failOnWarn = false;
};

// Runs each named check on `library` in a child process of its own that loads it afresh, prints
// a line per check and a summary in the given format, and writes the JUnit report if a path is
// given. Returns 0 when no check failed, 1 when one did, 2 when the library cannot be loaded or
// the report cannot be written.
int RunChecks(const LibraryFile &library, const CheckRequest &request);

// What `stress` is asked to do: random plans across the named checks for a budget of time.
struct StressRequest {
    QStringList names;
    std::chrono::milliseconds budget;
    std::optional<uint64_t> seed;
    CheckTimes times;
    CheckFormat format = CheckFormat::Plain;
};

// Runs the checks on `library` round after round, each round's plans drawn from a seed of its
// own (the first from the request's seed when given), until the budget ends or a round fails;
// returns the failing round's status, else 0.
int RunStress(const LibraryFile &library, const StressRequest &request);

// In the child: reads its report key from standard input, loads the chosen library
// (ChooseDriverLibrary), runs one check with the plan of `times.seed` and reports on standard
// output, which the library itself never reaches. Returns the child's exit status.
int RunCheckChild(const QString &name, const CheckTimes &times);

} // namespace quorvel::probe
