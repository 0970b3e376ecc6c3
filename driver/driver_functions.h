#pragma once

#include "mirdax.h"
#include "result.h"

#include <string>
#include <string_view>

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

// Loads the library named `library` and imports the four functions by name; on failure the
// message names what is missing. The library stays loaded until the process ends, also when a
// function is missing: its constructor may have started threads that run in its code.
Result<DriverFunctions> LoadDriverLibrary(const char *library = kDriverLibraryName);

// How long the library may hold up the exit: its unload, or one call made to it at the exit.
inline constexpr int kExitLimitSeconds = 2;

// From here on the process ends with `status` within kExitLimitSeconds of this call or the last
// RestartExitBound, whatever the library's threads hold: a hang is cut short with `hung`, one line
// on standard error. Armed before anything that could block, by the kernel's clock (SIGALRM).
void BoundExit(int status, const char *hung);

// Gives the exit the whole of kExitLimitSeconds afresh, from now: for each call to the library
// at the exit, so that a shutdown that goes on is never cut short. After BoundExit only.
void RestartExitBound();

// BoundExit, and from here on a crash too is cut short, with `crashed`, whatever the library's
// unload at exit does; the lines `hung` and `crashed` are kept until the end. An abort counts as a
// crash only with `abortIsCrash`: the window leaves it alone, as a deliberate end (a sanitizer's
// report among them). The program's own standard output and error are flushed unless a library
// thread holds them. Called when nothing more is asked of the library.
void GuardUnloadAtExit(int status, const char *hung, const char *crashed, bool abortIsCrash);

// Writes `line` and a line end to standard error whole, with no lock of stdio: a library thread
// may hold standard error's for as long as it likes.
void WriteErrorLine(std::string_view line);

} // namespace quorvel::driver
