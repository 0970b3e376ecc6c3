#pragma once

#include <QString>

#include <string>

namespace quorvel::app {

// The title derived from a program file's path: the name without its folder ("/" or "\"), cut
// before its first ".", every character after the first in lower case.
QString ApplicationTitle(const QString &programPath);

// The running program's title, derived from its own file name on first use.
const std::string &ApplicationTitleText();

} // namespace quorvel::app
