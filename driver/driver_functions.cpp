#include "driver_functions.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quorvel::driver {

namespace {

volatile sig_atomic_t guardedStatus = 0;
const char *hungText = "";
const char *crashedText = "";

void writeWhole(const char *text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// Only what a signal handler may call.
[[noreturn]] void cutExitShort(const char *why) {
    writeWhole(why, std::strlen(why));
    _exit(guardedStatus);
}

extern "C" void exitHung(int) {
    cutExitShort(hungText);
}

extern "C" void exitCrashed(int) {
    cutExitShort(crashedText);
}

void catchSignal(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Flushes what the program wrote to `stream` unless another thread holds the stream: a library
// thread may hold it for as long as it likes, in a read or a write that never returns.
void flushUnlessHeld(std::FILE *stream) {
    if (ftrylockfile(stream) != 0)
        return;
    fflush_unlocked(stream);
    funlockfile(stream);
}

} // namespace

void BoundExit(int status, const char *hung) {
    guardedStatus = status;
    hungText = hung;
    // By the kernel's clock, so that nothing here may wait for a thread of the library.
    catchSignal(SIGALRM, exitHung);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    RestartExitBound();
}

void RestartExitBound() {
    alarm(kExitLimitSeconds);
}

void GuardUnloadAtExit(int status, const char *hung, const char *crashed, bool abortIsCrash) {
    BoundExit(status, hung);
    crashedText = crashed;
    for (const int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        catchSignal(crash, exitCrashed);
    if (abortIsCrash)
        catchSignal(SIGABRT, exitCrashed);
    // Not every stream of the process: one that a library thread reads holds its lock meanwhile.
    flushUnlessHeld(stdout);
    flushUnlessHeld(stderr);
}

void WriteErrorLine(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    writeWhole(whole.data(), whole.size());
}

namespace {

template <typename Function>
void import(void *library, const char *name, Function &function,
            std::vector<std::string> &missing) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function)
        missing.emplace_back(name);
}

std::string listOf(const std::vector<std::string> &names) {
    std::string list;
    for (const std::string &name : names)
        list += (list.empty() ? "" : ", ") + name;
    return list;
}

} // namespace

Result<DriverFunctions> LoadDriverLibrary(const char *library) {
    // Kept loaded for the whole run: the library's threads write capture buffers until the end.
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *reason = dlerror();
        return {.error = std::string("The driver library ") + library +
                         " cannot be loaded: " + (reason ? reason : "not found")};
    }
    DriverFunctions functions;
    std::vector<std::string> missing;
    import(handle, "GetNumCards", functions.GetNumCards, missing);
    import(handle, "QueryCardInfo", functions.QueryCardInfo, missing);
    import(handle, "IRQMsgSubscribeData", functions.IRQMsgSubscribeData, missing);
    import(handle, "IRQMsgUnsubscribe", functions.IRQMsgUnsubscribe, missing);
    if (!missing.empty()) {
        link_map *loaded = nullptr;
        const bool located = dlinfo(handle, RTLD_DI_LINKMAP, &loaded) == 0 && loaded;
        // Never unloaded: its constructor may have started threads that run in its code.
        return {.error = std::string("The driver library ") + (located ? loaded->l_name : library) +
                         (missing.size() == 1 ? " lacks the function " : " lacks the functions ") +
                         listOf(missing)};
    }
    return {.value = functions};
}

} // namespace quorvel::driver
