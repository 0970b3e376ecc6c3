#pragma once

#include <QIcon>

namespace quorvel::app {

// The program's icon: 32 x 32 pixels in 16 colours.
QIcon ProgramIcon();

} // namespace quorvel::app
