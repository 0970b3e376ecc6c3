#pragma once

#include <string>
#include <string_view>

namespace quorvel::app {

// How the window first shows: as laid out and centred, maximised, or minimised without taking the
// keyboard focus from the window that has it.
enum class WindowStart { Normal, Maximized, Minimized };

// What the command line asks for. The program's own options are --help, --version, --maximized
// and --minimized; the window toolkit's own options (-platform, -display, -style, ...) are let
// through for it to read; anything else is refused.
struct CommandLine {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    WindowStart start = WindowStart::Normal;
    std::string error; // for Refuse: what is wrong, in one line
};

CommandLine ReadCommandLine(int argc, const char *const *argv);

// Whether `argument` is the toolkit's option `name` ("platform"), which it takes with one dash or
// two.
bool IsToolkitOption(std::string_view argument, std::string_view name);

// What --help prints.
std::string HelpText();

} // namespace quorvel::app
