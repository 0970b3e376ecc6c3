#include "message_boxes.h"

#include "application_title.h"

#include "quorvel/handler_boundary.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

namespace quorvel::app {

namespace {

MessageBoxPresenter &installedPresenter() {
    static MessageBoxPresenter presenter;
    return presenter;
}

QString fromUtf8(const std::string &text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A text taller than two thirds of the screen is shown in a scrolling view in place of the box's
// label, so that the box fits the screen, every line can be reached and the buttons stay in view.
void scrollTallText(QMessageBox &box, const QRect &screenArea) {
    auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    auto *grid = qobject_cast<QGridLayout *>(box.layout());
    if (!label || !grid)
        return;
    // The width the box gives a wrapped text.
    const int width = std::min(screenArea.width() / 2, 500);
    const int tallest = screenArea.height() * 2 / 3;
    // Wrapped at blanks, and anywhere within a word wider than the box.
    const QRect bounds(0, 0, width, std::numeric_limits<int>::max() / 2);
    const QFontMetrics metrics = label->fontMetrics();
    const QString &text = label->text();
    if (std::max(metrics.boundingRect(bounds, Qt::TextWordWrap, text).height(),
                 metrics.boundingRect(bounds, Qt::TextWrapAnywhere, text).height()) <= tallest)
        return;
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
    auto *view = new QPlainTextEdit(label->text(), &box);
    view->setObjectName(QStringLiteral("quorvel_msgbox_text"));
    view->setReadOnly(true);
    view->setFrameShape(QFrame::NoFrame);
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setFixedSize(width, tallest);
    label->hide();
    grid->addWidget(view, row, column, rows, columns);
}

} // namespace

BoxStyle BoxStyleOf(int32_t flags) {
    using SB = QMessageBox::StandardButton;
    BoxStyle style;
    switch (flags & 0x0F) {
    case platform::MB_OK:
        style.buttons = {{IDOK, SB::Ok}};
        break;
    case platform::MB_OKCANCEL:
        style.buttons = {{IDOK, SB::Ok}, {IDCANCEL, SB::Cancel}};
        break;
    case platform::MB_ABORTRETRYIGNORE:
        style.buttons = {{IDABORT, SB::Abort}, {IDRETRY, SB::Retry}, {IDIGNORE, SB::Ignore}};
        break;
    case platform::MB_YESNOCANCEL:
        style.buttons = {{IDYES, SB::Yes}, {IDNO, SB::No}, {IDCANCEL, SB::Cancel}};
        break;
    case platform::MB_YESNO:
        style.buttons = {{IDYES, SB::Yes}, {IDNO, SB::No}};
        break;
    case platform::MB_RETRYCANCEL:
        style.buttons = {{IDRETRY, SB::Retry}, {IDCANCEL, SB::Cancel}};
        break;
    case platform::MB_CANCELTRYCONTINUE:
        style.buttons = {{IDCANCEL, SB::Cancel}, {IDTRYAGAIN, SB::Retry}, {IDCONTINUE, SB::Ignore}};
        break;
    default:
        return style;
    }
    switch (flags & 0xF0) {
    case 0x00:
        style.icon = QMessageBox::NoIcon;
        break;
    case platform::MB_ICONHAND:
        style.icon = QMessageBox::Critical;
        break;
    case platform::MB_ICONQUESTION:
        style.icon = QMessageBox::Question;
        break;
    case platform::MB_ICONEXCLAMATION:
        style.icon = QMessageBox::Warning;
        break;
    case platform::MB_ICONASTERISK:
        style.icon = QMessageBox::Information;
        break;
    default:
        return style;
    }
    // Bits 8 and 9 choose the default button; one beyond the set falls back to the first.
    const auto chosen = static_cast<std::size_t>((flags >> 8) & 0x3);
    style.defaultButton = chosen < style.buttons.size() ? static_cast<int>(chosen) : 0;
    style.valid = true;
    return style;
}

int32_t PresentMessageBox(const std::string &text, const std::string &caption, int32_t flags) {
    const BoxStyle style = BoxStyleOf(flags);
    if (!style.valid || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return 0;

    // Owned by no window: the box is modal to the whole application, not to the main window.
    QMessageBox box(style.icon, fromUtf8(caption), fromUtf8(text));
    // Shown as given: a text that looks like markup is not read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    std::vector<std::pair<QAbstractButton *, ButtonId>> pressed;
    for (const BoxButton &button : style.buttons)
        pressed.emplace_back(box.addButton(button.standard), button.id);
    box.setDefaultButton(
        qobject_cast<QPushButton *>(pressed[static_cast<std::size_t>(style.defaultButton)].first));
    // Escape answers Cancel where there is one, else the only button of a one-button box.
    for (const auto &[button, id] : pressed)
        if (id == IDCANCEL || pressed.size() == 1)
            box.setEscapeButton(button);

    // On the screen of the window that was active.
    const QWidget *active = QApplication::activeWindow();
    QScreen *screen = active ? active->screen() : QGuiApplication::primaryScreen();
    if (screen)
        scrollTallText(box, screen->availableGeometry());
    if (active) {
        box.adjustSize();
        box.move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, box.size(),
                                     active->screen()->geometry())
                     .topLeft());
    }
    box.exec();
    for (const auto &[button, id] : pressed)
        if (box.clickedButton() == button)
            return id;
    return 0;
}

int32_t ShowMessageBox(const std::string &text, const std::string &caption, int32_t flags) {
    if (!BoxStyleOf(flags).valid)
        return 0;
    if (const MessageBoxPresenter presenter = installedPresenter())
        return presenter(text, caption, flags);
    return PresentMessageBox(text, caption, flags);
}

void SetMessageBoxPresenter(MessageBoxPresenter presenter) {
    installedPresenter() = std::move(presenter);
}

std::string WithFinalPeriod(std::string message) {
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        message += '.';
    return message;
}

void ShowStandardErrorBox(const std::string &message) {
    // One box at a time: a failure that comes back while its box is open, as at every
    // notification, would otherwise open box inside box. The further ones go to standard error.
    static bool open = false;
    std::string text = WithFinalPeriod(message);
    if (open) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        std::fprintf(stderr, "%s: %s\n", ApplicationTitleText().c_str(), text.c_str());
        return;
    }
    open = true;
    const auto closed = qScopeGuard([] { open = false; });
    ShowMessageBox(text, ApplicationTitleText(), platform::MB_ICONHAND | platform::MB_OK);
}

void InstallStandardErrorBox() {
    platform::SetFailureReporter(ShowStandardErrorBox);
    // Enough for the box and for the window to be shown and closed after memory ran out.
    platform::ReserveMemoryForReports(std::size_t{64} << 20);
}

} // namespace quorvel::app
