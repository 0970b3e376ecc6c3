#pragma once

#include "mirdax.h"

#include <string>

namespace quorvel::driver {

// The driver library's four functions. The program calls the library only through this table,
// which its owner hands to what calls the library: the window gets the one that main loaded, a
// test a stand-in's.
struct DriverFunctions {
    decltype(&::GetNumCards) GetNumCards = nullptr;
    decltype(&::QueryCardInfo) QueryCardInfo = nullptr;
    decltype(&::IRQMsgSubscribeData) IRQMsgSubscribeData = nullptr;
    decltype(&::IRQMsgUnsubscribe) IRQMsgUnsubscribe = nullptr;
};

// The driver library's file name, looked up by the dynamic loader's standard search.
inline constexpr const char *kDriverLibraryName = "libMIRDAX.so";

// Loads the library named `library` and imports the four functions by name into `table`. Returns
// an empty text on success; otherwise a message that names what is missing, and `table` is left
// as it was. The library stays loaded until the process ends.
std::string LoadDriverLibrary(DriverFunctions &table, const char *library = kDriverLibraryName);

// How long the library's unload at exit may take once nothing more is asked of it.
inline constexpr int kUnloadLimitSeconds = 2;

// From here on the process ends with `status` within kUnloadLimitSeconds, whatever the library's
// unload at exit does: a hang or a crash in it is cut short with `hung` or `crashed` (one line
// each, kept until the end) on standard error. An abort counts as a crash only with
// `abortIsCrash`: the window leaves it alone, as a deliberate end (a sanitizer's report among
// them). Called once, when nothing more is asked of the library.
void GuardUnloadAtExit(int status, const char *hung, const char *crashed, bool abortIsCrash);

} // namespace quorvel::driver
