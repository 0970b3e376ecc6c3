/*
 * Keeps the path of the driver library to load, names the driver call under way for a signal
 * handler, and ends the process after the library unloads. BlockingCall fills whichever of two
 * fixed buffers is not published and then publishes it through an atomic pointer, so
 * WriteBlockedCall, which calls only write, reads a finished text. ExitAfterUnload arms
 * driver::GuardUnloadAtExit and then calls std::exit with the exit named as the blocking call.
 */
#include "driver_library.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quorvel::probe {

namespace {

std::string chosenLibrary = driver::kDriverLibraryName;

} // namespace

void ChooseDriverLibrary(const std::string &path) {
    chosenLibrary = path;
}

const std::string &ChosenDriverLibrary() {
    return chosenLibrary;
}

namespace {

// Two texts, so that the one a signal handler may be reading is never the one being written.
char callTexts[2][192];
std::atomic<const char *> currentCall{nullptr};

void writeAll(const char *text) {
    for (size_t left = std::strlen(text); left > 0;) {
        const ssize_t written = write(STDERR_FILENO, text, left);
        // Stops at the first failed or empty write instead of retrying, so a signal handler never
        // loops on a dead descriptor.
        if (written <= 0)
            return;
        text += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace

BlockingCall::BlockingCall(const std::string &call) {
    // Writes into the buffer not being read: when currentCall points at callTexts[0], the new text
    // goes into callTexts[1], and the other way round.
    char *text = callTexts[currentCall.load() == callTexts[0] ? 1 : 0];
    // Longer names are cut to 191 characters so the terminator always fits.
    const size_t length = std::min(call.size(), sizeof callTexts[0] - 1);
    std::memcpy(text, call.data(), length);
    text[length] = '\0';
    // Published only once the text and its terminator are in place.
    currentCall.store(text);
}

BlockingCall::~BlockingCall() {
    currentCall.store(nullptr);
}

void WriteBlockedCall(const char *text) {
    writeAll(text);
    if (const char *call = currentCall.load()) {
        writeAll(", while the driver library blocked in ");
        writeAll(call);
    }
    writeAll("\n");
}

void ExitAfterUnload(int status) {
    driver::GuardUnloadAtExit(status,
                              "quorvel-probe: the driver library's unload did not end within 2 s; "
                              "ending without it\n",
                              "quorvel-probe: the driver library crashed as it unloaded\n", true);
    {
        // std::exit does not return, so this destructor never runs and the name stays published
        // for everything exit runs.
        const BlockingCall unload("its unload as the process ends");
        std::exit(status);
    }
}

} // namespace quorvel::probe
