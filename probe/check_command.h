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

// A seed as the command line gives it: a decimal number of 64 bits.
std::optional<uint64_t> ParseSeed(const QString &text);

// The checks in the order they run.
QStringList CheckNames();
// One line per check, in that order: its name and what it checks.
QString CheckList();

// Runs each named check in a child process of its own that loads the library afresh, prints a
// line per check and a summary in the given format, and writes the JUnit report if a path is
// given. Returns 0 when no check failed, 1 when one did, 2 when the library cannot be loaded or
// the report cannot be written.
int RunChecks(const QStringList &names, const CheckTimes &times, CheckFormat format,
              const std::optional<QString> &junitPath);

// Runs the checks round after round, each round's plans drawn from a seed of its own (the
// first from `times.seed` when given), until `budget` has passed or a round fails; returns the
// failing round's status, else 0.
int RunStress(const QStringList &names, const CheckTimes &times, CheckFormat format,
              std::chrono::milliseconds budget);

// In the child: reads its report key from standard input, loads the library, runs one check and
// reports on standard output, which the library itself never reaches. Returns the child's exit
// status.
int RunCheckChild(const QString &name, const CheckTimes &times);

} // namespace quorvel::probe
