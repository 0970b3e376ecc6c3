#pragma once

// A check's process that crashes says where, before the signal ends it: the function and object
// of the crashing instruction, the driver library's innermost function on the crashing thread's
// stack, and the thread. Symbols are those the objects export.

#include <string>

namespace quorvel::probe {

// Installs the handlers of the crash signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT), which
// write one line of kind "crash" to the report channel `descriptor` behind `key`, then let the
// signal end the process as it would have, core file and all.
void ReportCrashes(int descriptor, const std::string &key);

// From here on a crash names the innermost frame in the object that holds `function`, the
// driver library loaded.
void NameCrashLibrary(const void *function);

} // namespace quorvel::probe
