#pragma once

#include "quorvel/message_box_styles.h"

#include <QMessageBox>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::app {

// Button identifiers that a message box returns.
enum ButtonId : int32_t {
    IDOK = 1,
    IDCANCEL = 2,
    IDABORT = 3,
    IDRETRY = 4,
    IDIGNORE = 5,
    IDYES = 6,
    IDNO = 7,
    IDTRYAGAIN = 10,
    IDCONTINUE = 11,
};

struct BoxButton {
    ButtonId id;
    QMessageBox::StandardButton standard;
};

// What a box of the given style bits shows; `valid` is false for bits that name no button set.
struct BoxStyle {
    bool valid = false;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<BoxButton> buttons;
    int defaultButton = 0; // index into buttons
};
BoxStyle BoxStyleOf(int32_t flags);

// Shows a box modal to the whole application and returns the identifier of the button pressed,
// 0 when no box can be shown. Posted messages go on being delivered while it is open. Text and
// caption are UTF-8 and shown as plain text, exactly as given.
int32_t ShowMessageBox(const std::string &text, const std::string &caption, int32_t flags);

// Where boxes go: the real one by default; a test puts its own in place to answer them.
using MessageBoxPresenter =
    std::function<int32_t(const std::string &text, const std::string &caption, int32_t flags)>;
void SetMessageBoxPresenter(MessageBoxPresenter presenter); // empty: the real box again

// The real box, whatever presenter is installed.
int32_t PresentMessageBox(const std::string &text, const std::string &caption, int32_t flags);

// A failure's message as the standard error box shows it: a "." is appended when the last
// character comes after "." in the character set.
std::string WithFinalPeriod(std::string message);

// Reports a failure that escaped an event handler: stop icon, one OK button, the application
// title as caption. While such a box is open, a further failure is written to standard error as
// one line instead. Installed as the handler boundary's reporter by InstallStandardErrorBox.
void ShowStandardErrorBox(const std::string &message);
void InstallStandardErrorBox();

} // namespace quorvel::app
