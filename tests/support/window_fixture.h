#pragma once

// The main window as the subscription tests drive it: a scripted driver library with three
// cards, message boxes that are recorded instead of shown, and helpers that work the real
// controls and read them back.

#include "box_recorder.h"
#include "main_form.h"
#include "scripted_driver.h"
#include "subscribe_panel.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

// A text of the program's as the tests compare it.
inline QString ToQString(const std::string &text) {
    return QString::fromStdString(text);
}

// The boxes the window asks for are recorded (the BoxRecorder part) while a test runs.
class WindowFixture : public BoxRecorder {
public:
    // Installs the scripted library and records boxes afresh, then makes and shows the window.
    void start();
    // Destroys the window, if a test has not, and puts the real boxes back.
    void finish();
    // Destroys the window as the program does at its end.
    void destroyForm() { form_.reset(); }

    ScriptedDriver &driver() { return *driver_; }
    app::TMainForm &form() { return *form_; }

    // Selects card `card` in the device list, types `ppis` and clicks Subscribe.
    void subscribe(int card, const QString &ppis);
    void clickSubscribe();
    void clickUnsubscribe();
    // Selects line `line` of the subscription list; -1 selects none.
    void selectSubLine(int line);

    QStringList lines() const;
    QString line(int index) const;
    // The selected lines as the list shows them.
    QList<int> selectedLines() const;
    QList<int> selectedDeviceLines() const;
    // The receiver panels that exist under the window's panel parent.
    QList<subscriptions::TSubscribePanel *> panels() const;

    std::vector<ScriptedDriver::Call> subscribeCalls() const {
        return driver_->callsOf("IRQMsgSubscribeData");
    }
    std::vector<ScriptedDriver::Call> unsubscribeCalls() const {
        return driver_->callsOf("IRQMsgUnsubscribe");
    }

private:
    ScriptedDriver *driver_ = nullptr;
    std::unique_ptr<app::TMainForm> form_;
};

// The line of a subscription as the window shows it, built from the call that made it and the
// bytes its buffer holds: three per PPI, all `seed`, seed + 1, ... or all zero for no capture yet.
QString ExpectedLine(const ScriptedDriver::Call &subscribed);
QString ExpectedLine(const ScriptedDriver::Call &subscribed, uint8_t seed);

// The standard failure box's caption.
std::string StandardBoxCaption();

} // namespace quorvel::testing
