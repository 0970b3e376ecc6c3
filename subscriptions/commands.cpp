#include "commands.h"

#include "conversions.h"
#include "driver_functions.h"
#include "list_operations.h"
#include "subscribe_panel.h"
#include "subscription_data.h"
#include "subscription_list.h"

#include "quorvel_messages.h"

#include <QLineEdit>
#include <QListWidget>
#include <QString>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorvel::subscriptions {

namespace {

// The warning for a call that the driver library refused; `error` is read right after the call.
void reportRefusal(MessageBoxRoutine showMessageBox, const char *function, uint32_t error) {
    showMessageBox("Error " + std::to_string(error) + " from " + function + ".",
                   std::string(function) + " Error", kWarningBoxFlags);
}

uint32_t checkedPpiCount(int32_t count) {
    if (count < 0 || count > kMaxPpiCount)
        throw std::out_of_range("A PPI count must lie between 0 and " +
                                std::to_string(kMaxPpiCount) + "; " + std::to_string(count) +
                                " cannot be captured");
    return static_cast<uint32_t>(count);
}

} // namespace

void SubscribeCommand(const SubscriptionControls &controls) {
    const int card = lists::SelectedIndex(controls.deviceList);
    if (card < 0) {
        lists::SelectLine(controls.deviceList, 0);
        return;
    }
    auto record = std::make_unique<TSubscriptionData>();
    record->CardIndex = card;
    // UTF-8, so that a text that is no number is quoted in its box as typed.
    const QByteArray ppiText = controls.ppisEdit.text().toUtf8();
    record->PPICount = checkedPpiCount(TextToInt32({ppiText.constData(), size_t(ppiText.size())}));
    record->Data.allocate(3 * std::size_t{record->PPICount});

    SubscriptionRegistry &subscriptions = controls.subscriptions;
    auto panel =
        std::make_unique<TSubscribePanel>(controls.subList, subscriptions, controls.showMessageBox);
    panel->placeIn(controls.panelParent);
    const HWND handle = panel->hwnd();
    record->Panel = panel.get();
    record->Identity = panel->identity();
    // Kept before the library has the buffer, so that once it has, nothing can free it.
    TSubscriptionData *const kept = KeepForRun(std::move(record));

    if (!controls.driver.IRQMsgSubscribeData(kept->CardIndex, handle, AM_GotIRQ, kept->Identity,
                                             kept->PPICount, kept->Data.address())) {
        const uint32_t error = GetLastError();
        // Refused, so the library holds neither the buffer nor the panel's handle: both are
        // freed here, once the box is closed.
        const auto refused = TakeBackRefused(kept);
        reportRefusal(controls.showMessageBox, "IRQMsgSubscribeData", error);
        return;
    }
    // Accepted: from now on the library may write into the buffer and post to the panel, so both
    // stay for the whole run whatever happens below.
    TSubscribePanel *const accepted = panel.release(); // owned by its parent, the window's
    try {
        const uint32_t selected = SelectedContext(controls.subList);
        subscriptions.append(kept);
        RefreshSubList(controls.subList, subscriptions, selected);
    } catch (...) {
        // A subscription that cannot be shown is ended again: nothing may stay subscribed that
        // the operator can neither see nor end.
        if (const auto position = subscriptions.findByIdentity(accepted->identity()))
            subscriptions.removeAt(*position);
        controls.driver.IRQMsgUnsubscribe(card, handle);
        accepted->dropWaitingMessages();
        throw;
    }
}

void UnsubscribeCommand(const SubscriptionControls &controls) {
    QListWidget &subList = controls.subList;
    const int line = lists::SelectedIndex(subList);
    if (line < 0) {
        lists::SelectLine(subList, 0);
        return;
    }
    SubscriptionRegistry &subscriptions = controls.subscriptions;
    const std::size_t position = static_cast<std::size_t>(line);
    TSubscriptionData *record = subscriptions.at(position);
    if (!controls.driver.IRQMsgUnsubscribe(record->CardIndex, record->Panel->hwnd())) {
        const uint32_t error = GetLastError();
        reportRefusal(controls.showMessageBox, "IRQMsgUnsubscribe", error);
        return;
    }
    // What the library posted before it granted the request is no fault of the library's: only
    // a notification posted after this point gets the not-found report.
    record->Panel->dropWaitingMessages();
    try {
        const uint32_t selected = SelectedContext(subList);
        subscriptions.removeAt(position);
        RefreshSubList(subList, subscriptions, selected);
    } catch (...) {
        // Ended all the same: its record and its line go, so that line i still shows record i.
        if (position < subscriptions.count() && subscriptions.at(position) == record)
            subscriptions.removeAt(position);
        delete subList.takeItem(line);
        subList.clearSelection();
        throw;
    }
}

void ShutdownCommand(SubscriptionRegistry &subscriptions, const driver::DriverFunctions &driver) {
    const std::size_t count = subscriptions.count();
    for (std::size_t position = 0; position < count; ++position) {
        const TSubscriptionData *record = subscriptions.at(position);
        driver.IRQMsgUnsubscribe(record->CardIndex, record->Panel->hwnd());
    }
    subscriptions.empty();
}

} // namespace quorvel::subscriptions
