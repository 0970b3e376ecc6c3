#pragma once

#include <cstdint>

#include "quorvel_window.h"

namespace quorvel::platform {

// An object on the user-interface thread that can be the destination of posted messages.
// Its handle is made when first asked for, is never 0, is never reused during a run and stays
// valid until the receiver is destroyed. Messages still queued for it then are dropped.
class MessageReceiver {
public:
    MessageReceiver() = default;
    MessageReceiver(const MessageReceiver &) = delete;
    MessageReceiver &operator=(const MessageReceiver &) = delete;
    virtual ~MessageReceiver();

    // Must be called on the user-interface thread (the thread of the application object).
    HWND hwnd();

    // Drops every message posted to this receiver that has not been delivered yet, also those
    // already taken out of the queue for delivery. User-interface thread only.
    void dropWaitingMessages();

    // Called on the user-interface thread for every message posted to this receiver, in the order
    // posted. The result goes nowhere: posted messages have no sender waiting for it.
    virtual intptr_t receiveMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;

protected:
    // While receiveMessage runs: true when this receiver gets another message of the same number
    // later in the same step of delivery. A step is delivered with no input or painting in
    // between, so a handler whose work depends on the message number alone may leave it to the
    // later message.
    static bool sameMessageFollows();

private:
    HWND handle_ = nullptr;
};

} // namespace quorvel::platform
