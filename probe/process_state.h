#pragma once

// What a driver library may change of the process it is loaded into and the window relies on:
// the signals' handling and mask, the environment, a pending alarm, the threads and the resident
// memory.

#include <csignal>
#include <string>
#include <vector>

namespace quorvel::probe {

struct ProcessState {
    struct Disposition {
        void *handler = nullptr; // SIG_DFL, SIG_IGN or a function
    };
    std::vector<Disposition> dispositions; // by signal number, from 1
    sigset_t mask{};                       // of the thread that takes the state
    std::vector<std::string> environment;  // sorted
    unsigned alarmSeconds = 0;             // an alarm pending
    long threads = 0;
    long residentKiB = 0;

    // The process as it is now, seen from the calling thread.
    static ProcessState Take();
};

// What changed between two states, one text per change, for a reason: "the handling of SIGTERM:
// a handler of the library's own in place of the default".
std::vector<std::string> ProcessChanges(const ProcessState &before, const ProcessState &after);

} // namespace quorvel::probe
