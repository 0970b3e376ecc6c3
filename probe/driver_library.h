#pragma once

// The driver library as the probe handles it: which file is loaded, the call under way while it
// blocks, and the end of the process once the library has unloaded.

#include "driver_functions.h"

#include <string>

namespace quorvel::probe {

// The file that the probe loads from here on; unless one is chosen, libMIRDAX.so as the window
// finds it.
void ChooseDriverLibrary(const std::string &path);
const std::string &ChosenDriverLibrary();

// Names the driver library's call under way while it lasts, so that a signal handler can say
// which call blocked.
class BlockingCall {
public:
    explicit BlockingCall(const std::string &call);
    ~BlockingCall();
    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;
};

// Writes `text` to standard error, then ", while the driver library blocked in <call>" when a
// call is under way, and a line break. Safe in a signal handler.
void WriteBlockedCall(const char *text);

// Ends the process with `status` once the driver library has unloaded, as the window's close
// does: an unload that crashes or takes more than 2 s is cut short with a line on standard error.
[[noreturn]] void ExitAfterUnload(int status);

} // namespace quorvel::probe
