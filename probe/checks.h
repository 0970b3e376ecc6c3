#pragma once

#include "check_reports.h"

#include <QStringList>

#include <chrono>
#include <optional>

namespace quorvel::probe {

// How long a card is given to interrupt when --seconds is not given.
inline constexpr int kDefaultCheckSeconds = 5;

// The wait that --seconds names, or the default.
std::chrono::milliseconds CheckWait(std::optional<double> seconds);

// The checks in the order they run.
QStringList CheckNames();

// Runs each named check in a child process of its own that loads the library afresh, prints a
// line per check and a summary in the given format, and writes the JUnit report if a path is
// given. Returns 0 when no check failed, 1 when one did, 2 when the library cannot be loaded or
// the report cannot be written.
int RunChecks(const QStringList &names, std::chrono::milliseconds wait, CheckFormat format,
              const std::optional<QString> &junitPath);

// In the child: loads the library, runs one check and reports on standard output, which the
// library itself never reaches. Returns the child's exit status.
int RunCheckChild(const QString &name, std::chrono::milliseconds wait);

} // namespace quorvel::probe
