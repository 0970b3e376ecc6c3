/*
 * Tells, before the toolkit starts, whether it would find no display, choosing the platform the
 * way the header describes and reading the environment through the lookup it is given. Candidates
 * are checked in order: the first that may find its display, or any platform this code does not
 * judge, ends the check with an empty answer. A message is built only when every candidate lacks
 * its display.
 */
#include "display_check.h"

#include "command_line.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quorvel::app {

namespace {

// Splits a ";"-separated list and drops whatever follows a ":" in an entry, as well as empty
// entries: "wayland:opt;;xcb" gives wayland and xcb.
std::vector<std::string> platformList(std::string_view names) {
    std::vector<std::string> platforms;
    while (!names.empty()) {
        const auto end = names.find(';');
        // A platform may carry its own options after a colon.
        const auto name = names.substr(0, std::min(end, names.find(':')));
        if (!name.empty())
            platforms.emplace_back(name);
        names = end == std::string_view::npos ? std::string_view{} : names.substr(end + 1);
    }
    return platforms;
}

} // namespace

std::string MissingDisplay(int argc, const char *const *argv,
                           const std::function<const char *(const char *)> &environment) {
    const auto variable = [&](const char *name) {
        const char *value = environment(name);
        return std::string(value ? value : "");
    };
    std::string platforms = variable("QT_QPA_PLATFORM");
    bool displayOption = false;
    // Stops one short of the end, as both options take the next argument. A later -platform
    // replaces an earlier one as well as QT_QPA_PLATFORM.
    for (int i = 1; i + 1 < argc; ++i) {
        if (IsToolkitOption(argv[i], "platform"))
            platforms = argv[++i];
        else if (IsToolkitOption(argv[i], "display"))
            displayOption = true;
    }
    std::vector<std::string> candidates = platformList(platforms);
    if (candidates.empty())
        candidates = {"xcb", "wayland"};

    bool needsX = false;
    bool needsWayland = false;
    for (const std::string &platform : candidates) {
        if (platform == "xcb") {
            // A -display option counts as a display without its value being looked at.
            if (displayOption || !variable("DISPLAY").empty())
                return {};
            needsX = true;
        } else if (platform.starts_with("wayland")) {
            // Without WAYLAND_DISPLAY the Wayland client library tries the default socket.
            const std::string runtime = variable("XDG_RUNTIME_DIR");
            std::error_code error;
            if (!variable("WAYLAND_DISPLAY").empty() ||
                (!runtime.empty() && std::filesystem::exists(runtime + "/wayland-0", error)))
                return {};
            needsWayland = true;
        } else {
            return {}; // a platform whose needs are its own
        }
    }
    // Only X11 and Wayland candidates reach this point, each without its display, so at least one
    // flag is set.
    if (needsX && needsWayland)
        return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    return std::string("no display: ") + (needsX ? "DISPLAY" : "WAYLAND_DISPLAY") + " is not set";
}

} // namespace quorvel::app
