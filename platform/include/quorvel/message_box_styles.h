#pragma once

#include <cstdint>

namespace quorvel::platform {

// Style bits of a message box: a button set in the low four bits, an icon in the next four. The
// window shows the boxes; the code below it names the style it asks for.
inline constexpr int32_t MB_OK = 0x00, MB_OKCANCEL = 0x01, MB_ABORTRETRYIGNORE = 0x02,
                         MB_YESNOCANCEL = 0x03, MB_YESNO = 0x04, MB_RETRYCANCEL = 0x05,
                         MB_CANCELTRYCONTINUE = 0x06, MB_ICONHAND = 0x10, MB_ICONQUESTION = 0x20,
                         MB_ICONEXCLAMATION = 0x30, MB_ICONASTERISK = 0x40;

} // namespace quorvel::platform
