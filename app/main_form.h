#pragma once

#include "command_line.h"
#include "driver_functions.h"
#include "subscription_controls.h"
#include "subscription_data.h"

#include <QWidget>

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace quorvel::app {

// The program's one window: the card list, the subscription list and the subscribe controls.
class TMainForm final : public QWidget {
public:
    // Lists the cards of `driver` and asks it for every subscription; `driver` outlives the
    // window.
    explicit TMainForm(const driver::DriverFunctions &driver);
    ~TMainForm() override;

    // Shows the window centred on its screen, never beyond its left or top edge; maximised or
    // minimised, it returns there when restored.
    void showCentred(WindowStart start = WindowStart::Normal);

    QGroupBox *GroupBox1;
    QListWidget *DeviceList;
    QGroupBox *GroupBox2;
    QListWidget *SubList;
    QFrame *Panel1;
    QLabel *Label1;
    QLineEdit *PPIsEdit;
    QPushButton *SubscribeButton;
    QPushButton *UnsubscribeButton;
    QFrame *DummyPanel;

    // The live subscriptions; line i of SubList shows record i.
    subscriptions::SubscriptionRegistry Subscriptions;

    void FormCreate(QObject *sender);
    void SubscribeButtonClick(QObject *sender);
    void UnsubscribeButtonClick(QObject *sender);
    void FormDestroy(QObject *sender);

private:
    void buildLayout();
    // What the subscription commands use of this window.
    subscriptions::SubscriptionControls controls();

    const driver::DriverFunctions &driver_;
};

// The window's font: "MS Sans Serif" where it exists, the system's face otherwise, 11 pixels high.
QFont FormFont();

} // namespace quorvel::app
