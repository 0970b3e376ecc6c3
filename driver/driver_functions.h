#pragma once

#include "mirdax.h"

#include <optional>
#include <string>

namespace quorvel::driver {

// The driver library's four functions. The program calls the library only through this table.
struct DriverFunctions {
    decltype(&::GetNumCards) GetNumCards = nullptr;
    decltype(&::QueryCardInfo) QueryCardInfo = nullptr;
    decltype(&::IRQMsgSubscribeData) IRQMsgSubscribeData = nullptr;
    decltype(&::IRQMsgUnsubscribe) IRQMsgUnsubscribe = nullptr;
};

// The table in use: filled by loadDriverLibrary at start, or by a test with a stand-in.
DriverFunctions &Driver();

// The driver library's file name, looked up by the dynamic loader's standard search.
inline constexpr const char *kDriverLibraryName = "libMIRDAX.so";

// Loads the library named `library` and imports the four functions by name. On failure, returns
// nothing and sets `error` to a message that names what is missing.
std::optional<DriverFunctions> loadDriverLibrary(const char *library, std::string &error);

} // namespace quorvel::driver
