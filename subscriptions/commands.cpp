#include "commands.h"

#include "conversions.h"
#include "driver_functions.h"
#include "list_operations.h"
#include "subscribe_panel.h"
#include "subscription_data.h"
#include "subscription_list.h"
#include "subscription_window.h"

#include "quorvel_messages.h"

#include <QListWidget>
#include <QString>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorvel::subscriptions {

namespace {

using driver::Driver;

// The warning for a call that the driver library refused; `error` is read right after the call.
void reportRefusal(SubscriptionWindow &window, const char *function, uint32_t error) {
    window.showMessageBox("Error " + std::to_string(error) + " from " + function + ".",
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

void SubscribeCommand(SubscriptionWindow &window) {
    const int card = SelectedIndex(window.deviceList());
    if (card < 0) {
        SelectLine(window.deviceList(), 0);
        return;
    }
    auto record = std::make_unique<TSubscriptionData>();
    record->CardIndex = card;
    const QByteArray ppiText = window.ppiText().toLatin1();
    record->PPICount = checkedPpiCount(TextToInt32({ppiText.constData(), size_t(ppiText.size())}));
    record->Data.allocate(3 * std::size_t{record->PPICount});

    auto panel = std::make_unique<TSubscribePanel>(window);
    panel->placeIn(window.panelParent());
    const HWND handle = panel->hwnd();
    record->Panel = panel.get();

    if (!Driver().IRQMsgSubscribeData(record->CardIndex, handle, AM_GotIRQ, panel->identity(),
                                      record->PPICount, record->Data.address())) {
        const uint32_t error = GetLastError();
        reportRefusal(window, "IRQMsgSubscribeData", error);
        return; // the panel and the record go with the box closed
    }
    // Accepted: from now on the library may write into the buffer and post to the panel, so both
    // stay for the whole run whatever happens below.
    panel.release(); // owned by its parent, which the main window owns
    TSubscriptionData *kept = KeepForRun(std::move(record));

    const uint32_t selected = window.SelectedContext();
    Subscriptions.append(kept);
    window.RefreshSubList(selected);
}

void UnsubscribeCommand(SubscriptionWindow &window) {
    QListWidget &subList = window.subscriptionList();
    const int line = SelectedIndex(subList);
    if (line < 0) {
        SelectLine(subList, 0);
        return;
    }
    const std::size_t position = static_cast<std::size_t>(line);
    TSubscriptionData *record = Subscriptions.at(position);
    if (!Driver().IRQMsgUnsubscribe(record->CardIndex, record->Panel->hwnd())) {
        const uint32_t error = GetLastError();
        reportRefusal(window, "IRQMsgUnsubscribe", error);
        return;
    }
    const uint32_t selected = window.SelectedContext();
    Subscriptions.removeAt(position);
    window.RefreshSubList(selected);
}

void ShutdownCommand() {
    const std::size_t count = Subscriptions.count();
    for (std::size_t position = 0; position < count; ++position) {
        const TSubscriptionData *record = Subscriptions.at(position);
        Driver().IRQMsgUnsubscribe(record->CardIndex, record->Panel->hwnd());
    }
    Subscriptions.empty();
}

} // namespace quorvel::subscriptions
