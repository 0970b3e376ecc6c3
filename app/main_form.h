#pragma once

#include "command_line.h"
#include "subscription_controls.h"

#include <QWidget>

#include <cstdint>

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
    TMainForm();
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

    void FormCreate(QObject *sender);
    void SubscribeButtonClick(QObject *sender);
    void UnsubscribeButtonClick(QObject *sender);
    void FormDestroy(QObject *sender);

private:
    void buildLayout();
    // What the subscription commands use of this window.
    subscriptions::SubscriptionControls controls();
    // The identity of the selected subscription line, 0 when none is selected.
    uint32_t SelectedContext();
    // Rebuilds the subscription list and selects the line of the panel with this identity.
    void RefreshSubList(uint32_t selected);
};

// The program's main window, set as soon as it exists.
extern TMainForm *MainForm;

// The window's font: "MS Sans Serif" where it exists, the system's face otherwise, 11 pixels high.
QFont FormFont();

} // namespace quorvel::app
