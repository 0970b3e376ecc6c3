#include "driver_functions.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::driver {

namespace {

volatile sig_atomic_t guardedStatus = 0;
const char *crashedText = "";

// Only what a signal handler may call.
[[noreturn]] void cutExitShort(const char *why) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, why, std::strlen(why));
    _exit(guardedStatus);
}

extern "C" void exitCrashed(int) {
    cutExitShort(crashedText);
}

} // namespace

void GuardUnloadAtExit(int status, const char *hung, const char *crashed, bool abortIsCrash) {
    guardedStatus = status;
    crashedText = crashed;
    std::fflush(nullptr);
    struct sigaction action = {};
    action.sa_handler = exitCrashed;
    sigemptyset(&action.sa_mask);
    for (const int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(crash, &action, nullptr);
    if (abortIsCrash)
        sigaction(SIGABRT, &action, nullptr);
    try {
        std::thread([hung] {
            std::this_thread::sleep_for(std::chrono::seconds(kUnloadLimitSeconds));
            cutExitShort(hung);
        }).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the exit goes on unguarded against a hang.
    }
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

std::optional<DriverFunctions> load(const char *library, std::string &error) {
    // Kept loaded for the whole run: the library's threads write capture buffers until the end.
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *reason = dlerror();
        error = std::string("The driver library ") + library +
                " cannot be loaded: " + (reason ? reason : "not found");
        return std::nullopt;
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
        error = std::string("The driver library ") + (located ? loaded->l_name : library) +
                (missing.size() == 1 ? " lacks the function " : " lacks the functions ") +
                listOf(missing);
        dlclose(handle);
        return std::nullopt;
    }
    return functions;
}

} // namespace

std::string LoadDriverLibrary(DriverFunctions &table, const char *library) {
    std::string error;
    if (const auto functions = load(library, error))
        table = *functions;
    return error;
}

} // namespace quorvel::driver
