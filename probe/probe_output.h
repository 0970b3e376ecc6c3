#pragma once

// What the probe writes: its lines on standard output, its errors on standard error, and the
// exit status that sums them up.

#include <QJsonObject>

#include <string>

namespace quorvel::probe {

// Exit statuses: done; a check failed or a request was refused; the probe could not do its work
// at all (a wrong command line, a library that cannot be loaded, a file that cannot be written).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitTrouble = 2;

// Writes one line to standard output and flushes it, so that a pipe sees it at once. False once
// the output is gone (a reader that closed its end).
bool PrintLine(const std::string &line);
// The descriptor that PrintLine writes to, for a writer of its own (the watch's printer).
int OutputDescriptor();
// One report line for standard error, with the program's name in front.
void PrintError(const std::string &message);

// Keeps standard output for the probe's own lines: from here on, what the driver library prints
// with printf goes to standard error, and PrintLine writes to a descriptor of the probe's own.
void ProtectOutput();

// A JSON object as one compact line.
std::string JsonText(const QJsonObject &object);

} // namespace quorvel::probe
