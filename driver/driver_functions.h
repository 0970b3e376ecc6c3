#pragma once

#include "mirdax.h"

#include <string>

namespace quorvel::driver {

// The driver library's four functions. The program calls the library only through this table.
struct DriverFunctions {
    decltype(&::GetNumCards) GetNumCards = nullptr;
    decltype(&::QueryCardInfo) QueryCardInfo = nullptr;
    decltype(&::IRQMsgSubscribeData) IRQMsgSubscribeData = nullptr;
    decltype(&::IRQMsgUnsubscribe) IRQMsgUnsubscribe = nullptr;
};

// The table in use: filled by InstallDriverLibrary at start, or by a test with a stand-in.
DriverFunctions &Driver();

// The driver library's file name, looked up by the dynamic loader's standard search.
inline constexpr const char *kDriverLibraryName = "libMIRDAX.so";

// Loads the library named `library`, imports the four functions by name and makes them the table
// in use. Returns an empty text on success; otherwise a message that names what is missing, and
// the table is left as it was.
std::string InstallDriverLibrary(const char *library = kDriverLibraryName);

} // namespace quorvel::driver
