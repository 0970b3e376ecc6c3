#include "driver_functions.h"

#include <dlfcn.h>
#include <link.h>

#include <optional>
#include <vector>

namespace quorvel::driver {

DriverFunctions &Driver() {
    static DriverFunctions functions;
    return functions;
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

std::string InstallDriverLibrary(const char *library) {
    std::string error;
    if (const auto functions = load(library, error))
        Driver() = *functions;
    return error;
}

} // namespace quorvel::driver
