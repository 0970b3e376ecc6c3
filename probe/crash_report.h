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

// The instruction that a signal handler's `context` was interrupted at; null where the machine
// is not known.
const void *CrashingInstruction(void *context);

// Where an instruction is, as a crash names it: "IRQMsgUnsubscribe+0x1a in /path/libMIRDAX.so",
// or its offset in the object when no exported symbol covers it.
std::string CodePlaceText(const void *instruction);

} // namespace quorvel::probe
