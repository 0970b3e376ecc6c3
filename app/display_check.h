#pragma once

#include <functional>
#include <string>

namespace quorvel::app {

// Why the window toolkit would find no display to open the window on, as one line; empty when
// it may find one or when that cannot be told before it starts (another platform, such as
// offscreen, or a display that is named but may not answer). The platform is chosen as the
// toolkit chooses it: a -platform option, else QT_QPA_PLATFORM, else X11 or Wayland.
std::string MissingDisplay(int argc, const char *const *argv,
                           const std::function<const char *(const char *)> &environment);

} // namespace quorvel::app
