/*
 * Builds the program's icon from the pixel image compiled into it.
 */
#include "program_icon.h"

#include <QPixmap>

#include "quorvel_icon.xpm"

namespace quorvel::app {

QIcon ProgramIcon() {
    return QIcon(QPixmap(quorvel_icon_xpm));
}

} // namespace quorvel::app
