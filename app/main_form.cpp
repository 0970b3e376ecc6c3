/*
 * Builds the main window: a device list, a subscription list, and a side panel with a PPIs box and
 * subscribe and unsubscribe buttons, laid out as three columns by ControlPlacement objects. Each
 * of the form's event methods runs inside platform::RunHandler. Creation appends each line from
 * ListCards to the device list, the buttons hand the form's controls to the subscription commands,
 * and destruction runs the shutdown command before deleting the receiver panels found under
 * DummyPanel.
 */
#include "main_form.h"

#include "card_listing.h"
#include "commands.h"
#include "control_placement.h"
#include "list_operations.h"
#include "long_line_list.h"
#include "message_boxes.h"
#include "program_icon.h"
#include "subscribe_panel.h"

#include "quorvel/handler_boundary.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>

namespace quorvel::app {

namespace {

// The column width is a third of the 504-pixel design width, so the three docked columns fill the
// window exactly at design size.
constexpr QSize kClientSize{504, 160};
constexpr int kColumnWidth = 168;

// Each list is a LongLineList; with sorting off, items stay in the order they are inserted.
QListWidget *makeList(QWidget *parent, const char *name) {
    auto *list = new lists::LongLineList(parent);
    list->setObjectName(name);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSortingEnabled(false);
    return list;
}

// To a screen reader a plain top-level widget is a nameless filler and a plain frame a window
// frame: the main window is a frame named by its caption, the panels in it are panes.
QAccessibleInterface *MainWindowAccessible(const QString &className, QObject *object) {
    // Matched by type. Returning nullptr for any other object leaves Qt to pick its usual
    // interface.
    if (auto *window = dynamic_cast<TMainForm *>(object))
        return new QAccessibleWidget(window, QAccessible::Window);
    // Asked of the panel's own window, so that nothing is asked of a window that has gone.
    auto *panel = qobject_cast<QFrame *>(object);
    // The class-name test limits this to plain frames, not QFrame subclasses such as QLabel, and
    // only to frames inside a TMainForm.
    if (panel && className == QLatin1String("QFrame") && dynamic_cast<TMainForm *>(panel->window()))
        return new QAccessibleWidget(panel, QAccessible::Pane);
    return nullptr;
}

} // namespace

// Uses the named family when it is installed, else the system's general font, and always at 11
// pixels whatever the family's own size.
QFont FormFont() {
    const QString preferred = QStringLiteral("MS Sans Serif");
    QFont font = QFontDatabase::families().contains(preferred)
                     ? QFont(preferred)
                     : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(11);
    font.setBold(false);
    font.setItalic(false);
    return font;
}

TMainForm::TMainForm(const driver::DriverFunctions &driver) : driver_(driver) {
    // Once for the process, before a screen reader first asks for the window.
    [[maybe_unused]] static const bool frameFactoryInstalled =
        (QAccessible::installFactory(MainWindowAccessible), true);
    InstallStandardErrorBox();
    // The layout has to exist before FormCreate runs, as FormCreate fills DeviceList.
    buildLayout();
    platform::RunHandler([this] { FormCreate(this); });
}

TMainForm::~TMainForm() {
    hide();
    // FormDestroy still sees every child widget: Qt deletes the children only after this
    // destructor's body.
    platform::RunHandler([this] { FormDestroy(this); });
    // The receiver panels look themselves up in Subscriptions: they go before it does.
    qDeleteAll(DummyPanel->findChildren<subscriptions::TSubscribePanel *>());
}

void TMainForm::buildLayout() {
    setObjectName("MainForm");
    setWindowTitle(QStringLiteral("Quorvel"));
    setWindowIcon(ProgramIcon());
    setFont(FormFont());
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);
    resize(kClientSize);

    GroupBox1 = new QGroupBox(QStringLiteral("Devices"), this);
    GroupBox1->setObjectName("GroupBox1");
    DeviceList = makeList(GroupBox1, "DeviceList");
    DeviceList->setAccessibleName(GroupBox1->title());
    GroupBox2 = new QGroupBox(QStringLiteral("Subscriptions"), this);
    GroupBox2->setObjectName("GroupBox2");
    SubList = makeList(GroupBox2, "SubList");
    SubList->setAccessibleName(GroupBox2->title());
    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameStyle(QFrame::NoFrame);
    Label1 = new QLabel(QStringLiteral("PPIs"), Panel1);
    Label1->setObjectName("Label1");
    Label1->setAlignment(Qt::AlignCenter);
    PPIsEdit = new QLineEdit(QStringLiteral("1"), Panel1);
    PPIsEdit->setObjectName("PPIsEdit");
    // Ties the label to the box, so a screen reader names the box after it.
    Label1->setBuddy(PPIsEdit);
    SubscribeButton = new QPushButton(QStringLiteral("&Subscribe"), Panel1);
    SubscribeButton->setObjectName("SubscribeButton");
    UnsubscribeButton = new QPushButton(QStringLiteral("&Unsubscribe"), Panel1);
    UnsubscribeButton->setObjectName("UnsubscribeButton");
    // Kept hidden; it is the parent under which the destructor finds the receiver panels and
    // deletes them.
    DummyPanel = new QFrame(Panel1);
    DummyPanel->setObjectName("DummyPanel");
    DummyPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    DummyPanel->hide();

    // Devices dock at the left, the side panel at the right, and Subscriptions takes whatever
    // width is left between them; the width given to the fill dock is not used.
    auto *columns = new ControlPlacement(*this, kClientSize);
    columns->dock(*GroupBox1, Dock::Left, kColumnWidth);
    columns->dock(*Panel1, Dock::Right, kColumnWidth);
    columns->dock(*GroupBox2, Dock::Fill, kColumnWidth);
    // Each column's own placement uses a 168 by 160 design, so a control at x 8 with width 152
    // keeps 8 pixels on either side and grows with its column.
    const QSize column{kColumnWidth, kClientSize.height()};
    const int acrossTop = AnchorLeft | AnchorTop | AnchorRight;
    (new ControlPlacement(*GroupBox1, column))->anchor(*DeviceList, {8, 16, 152, 136}, acrossTop);
    (new ControlPlacement(*GroupBox2, column))->anchor(*SubList, {8, 16, 152, 136}, acrossTop);
    auto *side = new ControlPlacement(*Panel1, column);
    side->anchor(*Label1, {8, 8, 152, 17}, acrossTop);
    side->anchor(*PPIsEdit, {8, 24, 152, 21}, acrossTop);
    side->anchor(*SubscribeButton, {8, 48, 152, 25}, acrossTop);
    side->anchor(*UnsubscribeButton, {8, 80, 152, 25}, acrossTop);
    // Only DummyPanel also follows the bottom edge, so it alone takes any extra height.
    side->anchor(*DummyPanel, {8, 112, 152, 40}, acrossTop | AnchorBottom);

    // The containers take no focus, so Tab moves only among the lists, the box and the buttons, in
    // the order set below.
    for (QWidget *unfocused : {static_cast<QWidget *>(GroupBox1), static_cast<QWidget *>(GroupBox2),
                               static_cast<QWidget *>(Panel1), static_cast<QWidget *>(DummyPanel)})
        unfocused->setFocusPolicy(Qt::NoFocus);
    setTabOrder(DeviceList, SubList);
    setTabOrder(SubList, PPIsEdit);
    setTabOrder(PPIsEdit, SubscribeButton);
    setTabOrder(SubscribeButton, UnsubscribeButton);

    connect(SubscribeButton, &QPushButton::clicked, this,
            [this] { platform::RunHandler([this] { SubscribeButtonClick(SubscribeButton); }); });
    connect(UnsubscribeButton, &QPushButton::clicked, this, [this] {
        platform::RunHandler([this] { UnsubscribeButtonClick(UnsubscribeButton); });
    });
}

void TMainForm::showCentred(WindowStart start) {
    // The frame is not known before the window manager has it; the usual frame stands in.
    const QSize outer = size() + QSize(8, 27);
    const QRect screenArea = screen()->geometry();
    // std::max keeps the top-left corner on the screen when the window is larger than the screen.
    move(std::max(screenArea.left(), screenArea.left() + (screenArea.width() - outer.width()) / 2),
         std::max(screenArea.top(), screenArea.top() + (screenArea.height() - outer.height()) / 2));
    switch (start) {
    case WindowStart::Normal:
        show();
        break;
    case WindowStart::Maximized:
        showMaximized();
        break;
    case WindowStart::Minimized:
        // Only while it first shows: restored later, the window is activated as usual.
        setAttribute(Qt::WA_ShowWithoutActivating);
        showMinimized();
        setAttribute(Qt::WA_ShowWithoutActivating, false);
        break;
    }
}

void TMainForm::FormCreate(QObject *) {
    // Each line is appended, and the item just added, the last one, is then handed to ReadAsDrawn.
    driver::ListCards(driver_, [this](const std::string &line) {
        lists::AppendLine(*DeviceList, line);
        lists::ReadAsDrawn(*DeviceList->item(DeviceList->count() - 1));
    });
    // Selects the first line once the listing is complete.
    lists::SelectLine(*DeviceList, 0);
}

void TMainForm::SubscribeButtonClick(QObject *) {
    subscriptions::SubscribeCommand(controls());
}

void TMainForm::UnsubscribeButtonClick(QObject *) {
    subscriptions::UnsubscribeCommand(controls());
}

void TMainForm::FormDestroy(QObject *) {
    subscriptions::ShutdownCommand(Subscriptions, driver_);
}

// Gathers anew, for each command, the controls it works on, together with Subscriptions and the
// driver functions.
subscriptions::SubscriptionControls TMainForm::controls() {
    return {*DeviceList, *SubList, *PPIsEdit, *DummyPanel, &ShowMessageBox, Subscriptions, driver_};
}

} // namespace quorvel::app
