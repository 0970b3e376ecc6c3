/*
 * Reads the program's arguments into a CommandLine. The program's four options are recognised, the
 * window toolkit's options are stepped over (with their value when they take one), and anything
 * else stops the scan with a Refuse result that carries a one-line message. Help and version
 * requests are only noted during the scan, so a wrong argument after --help still refuses; help
 * wins over version at the end. HelpText is the fixed usage text printed for Help.
 */
#include "command_line.h"

#include <algorithm>
#include <array>

namespace quorvel::app {

namespace {

// The toolkit's options that take the next argument as their value, and those that take none.
constexpr std::array<std::string_view, 16> kToolkitOptionsWithValue{"platform",
                                                                    "platformpluginpath",
                                                                    "platformtheme",
                                                                    "plugin",
                                                                    "qwindowgeometry",
                                                                    "geometry",
                                                                    "qwindowicon",
                                                                    "icon",
                                                                    "qwindowtitle",
                                                                    "title",
                                                                    "session",
                                                                    "display",
                                                                    "name",
                                                                    "visual",
                                                                    "style",
                                                                    "stylesheet"};
constexpr std::array<std::string_view, 6> kToolkitFlags{"reverse", "widgetcount", "nograb",
                                                        "dograb",  "sync",        "testability"};
// Those the toolkit also takes as -name=value.
constexpr std::array<std::string_view, 3> kToolkitOptionsWithJoinedValue{"style", "stylesheet",
                                                                         "qmljsdebugger"};

// Compares through IsToolkitOption, so each listed name matches with one dash or two, and only as
// the whole argument.
template <std::size_t N>
bool isAnyOf(std::string_view argument, const std::array<std::string_view, N> &names) {
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view name) { return IsToolkitOption(argument, name); });
}

// Only the part before the first "=" is compared, so "-style=Fusion" and "--stylesheet=a=b.qss"
// pass. "-platform=xcb" does not, as platform is missing from the joined list, and it is then
// refused as unknown.
bool hasJoinedValue(std::string_view argument) {
    const auto equals = argument.find('=');
    return equals != std::string_view::npos &&
           isAnyOf(argument.substr(0, equals), kToolkitOptionsWithJoinedValue);
}

// The start field keeps its default, Normal, since the initialiser names only action and error.
CommandLine refused(std::string error) {
    return {.action = CommandLine::Action::Refuse, .error = std::move(error)};
}

} // namespace

// One dash of a leading "--" is dropped, then the argument must be exactly "-" and the name.
// "--platform" and "-platform" match "platform", but "---platform" and "-platformx" do not. An
// empty argument fails the size test before front() is read.
bool IsToolkitOption(std::string_view argument, std::string_view name) {
    if (argument.starts_with("--"))
        argument.remove_prefix(1);
    return argument.size() == name.size() + 1 && argument.front() == '-' &&
           argument.substr(1) == name;
}

CommandLine ReadCommandLine(int argc, const char *const *argv) {
    CommandLine line;
    bool help = false;
    bool version = false;
    // Starts at 1, as argv[0] is the program's path.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--version" || argument == "-v") {
            version = true;
        } else if (argument == "--maximized" || argument == "--minimized") {
            const WindowStart start =
                argument == "--maximized" ? WindowStart::Maximized : WindowStart::Minimized;
            // Repeating the same option is accepted: "--maximized --maximized" stays Maximized,
            // while "--maximized --minimized" in either order refuses.
            if (line.start != WindowStart::Normal && line.start != start)
                return refused("--maximized and --minimized exclude each other");
            line.start = start;
        } else if (isAnyOf(argument, kToolkitOptionsWithValue)) {
            // A value option given last has nothing to take. Otherwise ++i consumes the next
            // argument unread, so in "-style --help" the "--help" is the style's value and no
            // request for help.
            if (i + 1 == argc)
                return refused("the option " + std::string(argument) + " needs a value");
            ++i;
        } else if (isAnyOf(argument, kToolkitFlags) || hasJoinedValue(argument)) {
            // the toolkit's own
        } else if (argument.starts_with('-') && argument.size() > 1) {
            // A lone "-" is not taken as an option; it falls through to the unexpected-argument
            // refusal below.
            return refused("unknown option '" + std::string(argument) + "'");
        } else {
            // Any plain word, such as a file name, is refused, as no positional argument exists.
            return refused("unexpected argument '" + std::string(argument) +
                           "': the program takes no arguments");
        }
    }
    // Help before the version, as either goes before running.
    if (help)
        line.action = CommandLine::Action::Help;
    else if (version)
        line.action = CommandLine::Action::Version;
    // When nothing was refused, action stays Run unless help or version was seen anywhere in the
    // list.
    return line;
}

// The text is fixed and does not read the option tables above, so a name added there is not listed
// here.
std::string HelpText() {
    return "Usage: quorvel [--maximized | --minimized] [toolkit options]\n"
           "Tests the interrupt notifications of a card driver library (libMIRDAX.so, found by\n"
           "the dynamic loader's search, LD_LIBRARY_PATH first) in a window.\n"
           "\n"
           "Options:\n"
           "  --maximized          starts with the window maximised\n"
           "  --minimized          starts with the window minimised, leaving the keyboard focus\n"
           "                       where it is\n"
           "  -h, --help           shows this help and exits\n"
           "  -v, --version        shows the version and exits\n"
           "\n"
           "The window toolkit's own options, with one dash or two, among them:\n"
           "  -platform NAME       the platform plugin: xcb (X11), wayland or offscreen\n"
           "  -display DISPLAY     the X display to open, instead of DISPLAY\n"
           "  -style STYLE         the widget style, such as Fusion\n"
           "  -stylesheet FILE     a style sheet for the controls\n"
           "  -qwindowgeometry G   where the window opens, as X11 geometry, such as +0+0\n"
           "  -reverse             lays the window out from right to left\n"
           "\n"
           "Exit status: 0 the window was closed; 1 no display to open it on; 2 a wrong command\n"
           "line, or a driver library that cannot be loaded or lacks a function.\n";
}

} // namespace quorvel::app
