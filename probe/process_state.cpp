/*
 * Captures the process-wide settings a loaded driver library can disturb, and lists what changed
 * between two captures. Take reads each standard signal's handler, the calling thread's signal
 * mask, the sorted environment, any pending alarm and two fields of /proc/self/status.
 * ProcessChanges compares two such states field by field into readable texts. Both states should
 * come from the same thread, since the mask is only that thread's.
 */
#include "process_state.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

extern char **environ;

namespace quorvel::probe {

namespace {

// The standard signals; the real-time ones above them belong to the threads library.
constexpr int kLastSignal = 31;

std::string signalName(int signal) {
    // sigabbrev_np gives the name without its SIG prefix, or null for an unknown number, which
    // then reads "signal 32".
    const char *abbreviation = sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

std::string dispositionText(const ProcessState::Disposition &d) {
    if (d.handler == reinterpret_cast<void *>(SIG_DFL))
        return "the default";
    if (d.handler == reinterpret_cast<void *>(SIG_IGN))
        return "ignoring it";
    return "a handler";
}

// Matches a line only when `name` is followed directly by a colon, so a longer field sharing the
// prefix is skipped. It parses the number after the colon: "VmRSS:  2048 kB" gives 2048. A missing
// file or field gives 0.
long statusField(const char *name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
    return 0;
}

} // namespace

ProcessState ProcessState::Take() {
    ProcessState state;
    for (int signal = 1; signal <= kLastSignal; ++signal) {
        struct sigaction action {};
        Disposition d;
        // A null new action only reads the disposition; SA_SIGINFO says which member holds the
        // handler. On failure the handler stays null.
        if (sigaction(signal, nullptr, &action) == 0) {
            d.handler = (action.sa_flags & SA_SIGINFO)
                            ? reinterpret_cast<void *>(action.sa_sigaction)
                            : reinterpret_cast<void *>(action.sa_handler);
        }
        state.dispositions.push_back(d);
    }
    // A null set leaves the mask unchanged and only reads the calling thread's.
    pthread_sigmask(SIG_BLOCK, nullptr, &state.mask);
    for (char **variable = environ; variable && *variable; ++variable)
        state.environment.emplace_back(*variable);
    // Sorted so that ProcessChanges can compare environments with set_difference.
    std::sort(state.environment.begin(), state.environment.end());
    // alarm() both reads and clears: set it back at once.
    state.alarmSeconds = alarm(0);
    if (state.alarmSeconds)
        alarm(state.alarmSeconds);
    state.threads = statusField("Threads");
    state.residentKiB = statusField("VmRSS");
    return state;
}

std::vector<std::string> ProcessChanges(const ProcessState &before, const ProcessState &after) {
    std::vector<std::string> changes;
    // Index i holds signal i + 1; only the signals both states have are compared.
    const size_t signals = std::min(before.dispositions.size(), after.dispositions.size());
    for (size_t i = 0; i < signals; ++i) {
        const int signal = static_cast<int>(i) + 1;
        if (before.dispositions[i].handler != after.dispositions[i].handler)
            changes.push_back("the handling of " + signalName(signal) + ": " +
                              dispositionText(after.dispositions[i]) + " in place of " +
                              dispositionText(before.dispositions[i]));
        if (sigismember(&before.mask, signal) != sigismember(&after.mask, signal))
            changes.push_back(signalName(signal) +
                              (sigismember(&after.mask, signal) ? " blocked" : " unblocked") +
                              " on the user-interface thread");
    }
    // Whole NAME=value entries are compared, so a changed value shows up in both lists; only the
    // removed list is reported then.
    std::vector<std::string> removed, added;
    std::set_difference(before.environment.begin(), before.environment.end(),
                        after.environment.begin(), after.environment.end(),
                        std::back_inserter(removed));
    std::set_difference(after.environment.begin(), after.environment.end(),
                        before.environment.begin(), before.environment.end(),
                        std::back_inserter(added));
    const auto nameOf = [](const std::string &variable) {
        return variable.substr(0, variable.find('='));
    };
    if (!removed.empty()) {
        std::string names;
        // At most four names, then ", ...": six removed give "6 variables removed or changed (A,
        // B, C, D, ...)".
        for (size_t i = 0; i < removed.size() && i < 4; ++i)
            names += (i ? ", " : "") + nameOf(removed[i]);
        if (removed.size() > 4)
            names += ", ...";
        changes.push_back("the environment: " + std::to_string(removed.size()) +
                          " variables removed or changed (" + names + ")");
    } else if (!added.empty()) {
        changes.push_back("the environment: " + std::to_string(added.size()) +
                          " variables added (" + nameOf(added.front()) +
                          (added.size() > 1 ? ", ...)" : ")"));
    }
    // Only a newly armed alarm is reported; one that was already pending, or was cancelled, is
    // not.
    if (after.alarmSeconds && !before.alarmSeconds)
        changes.push_back("an alarm armed, due in " + std::to_string(after.alarmSeconds) +
                          " s: SIGALRM ends the process");
    return changes;
}

} // namespace quorvel::probe
