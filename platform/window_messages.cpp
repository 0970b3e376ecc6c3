#include "quorvel_messages.h"

#include "quorvel/handler_boundary.h"
#include "quorvel/message_receiver.h"

#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace quorvel::platform {

namespace {

struct PendingMessage {
    HWND window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// A pass over the queue ends after this many messages or this much time, whichever comes first,
// so that input and painting get their turn during a flood.
constexpr int kBatchMessages = 512;
constexpr auto kBatchTime = std::chrono::milliseconds(8);

// The process-wide state of the layer. Its lock is the only place where library threads meet the
// user-interface thread.
class MessageHub {
public:
    static MessageHub &instance() {
        static MessageHub *hub = new MessageHub; // lives as long as any thread may post
        return *hub;
    }

    HWND registerReceiver(MessageReceiver *receiver);
    void unregisterReceiver(HWND window);
    bool isLive(HWND window);
    uint32_t post(const PendingMessage &message);
    void deliverBatch();

private:
    void wakeLocked();

    std::mutex mutex_;
    std::unordered_map<HWND, MessageReceiver *> receivers_;
    std::deque<PendingMessage> queue_;
    uintptr_t lastHandle_ = 0;
    bool wakePending_ = false;
    // Lives on the user-interface thread; a queued call to it wakes that thread for a batch.
    QObject *dispatcher_ = nullptr;
};

thread_local uint32_t lastError = ERROR_SUCCESS;

HWND MessageHub::registerReceiver(MessageReceiver *receiver) {
    std::lock_guard lock(mutex_);
    if (!dispatcher_) {
        dispatcher_ = new QObject; // made on the user-interface thread, kept for the run
        if (auto *app = QCoreApplication::instance())
            dispatcher_->moveToThread(app->thread());
    }
    // A counter that never wraps in practice: handles are never 0 and never reused.
    HWND window = reinterpret_cast<HWND>(++lastHandle_);
    receivers_.emplace(window, receiver);
    return window;
}

void MessageHub::unregisterReceiver(HWND window) {
    std::lock_guard lock(mutex_);
    receivers_.erase(window);
    // Messages still queued for it are dropped when their turn comes.
}

bool MessageHub::isLive(HWND window) {
    std::lock_guard lock(mutex_);
    return receivers_.contains(window);
}

uint32_t MessageHub::post(const PendingMessage &message) {
    std::lock_guard lock(mutex_);
    if (!receivers_.contains(message.window))
        return ERROR_INVALID_WINDOW_HANDLE;
    if (queue_.size() >= QUORVEL_MESSAGE_QUEUE_LIMIT)
        return ERROR_NOT_ENOUGH_QUOTA;
    queue_.push_back(message);
    wakeLocked();
    return ERROR_SUCCESS;
}

void MessageHub::wakeLocked() {
    if (wakePending_)
        return;
    wakePending_ = true;
    // The wake carries nothing: the messages pass through this hub's queue under its lock.
    QMetaObject::invokeMethod(
        dispatcher_, [] { instance().deliverBatch(); }, Qt::QueuedConnection);
}

void MessageHub::deliverBatch() {
    {
        std::lock_guard lock(mutex_);
        // Posts from now on wake again: a handler below may run a nested event loop, and that
        // loop must go on delivering.
        wakePending_ = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kBatchTime;
    for (int delivered = 0;; ++delivered) {
        PendingMessage next;
        MessageReceiver *receiver = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                return;
            if (delivered == kBatchMessages || std::chrono::steady_clock::now() >= deadline) {
                wakeLocked();
                return;
            }
            next = queue_.front();
            queue_.pop_front();
            if (auto found = receivers_.find(next.window); found != receivers_.end())
                receiver = found->second;
            // The messages still queued behind this one must reach a nested event loop that its
            // handler may run, even if nothing new is posted meanwhile.
            if (!queue_.empty())
                wakeLocked();
        }
        // Receivers live and die on this thread only, so the one found is still alive here.
        if (receiver) {
            RunHandler([&] { receiver->receiveMessage(next.message, next.wParam, next.lParam); });
        }
    }
}

} // namespace

MessageReceiver::~MessageReceiver() {
    if (handle_)
        MessageHub::instance().unregisterReceiver(handle_);
}

HWND MessageReceiver::hwnd() {
    if (!handle_)
        handle_ = MessageHub::instance().registerReceiver(this);
    return handle_;
}

} // namespace quorvel::platform

using quorvel::platform::lastError;
using quorvel::platform::MessageHub;

extern "C" int32_t PostMessageA(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const uint32_t error = MessageHub::instance().post({window, message, wParam, lParam});
    if (error != ERROR_SUCCESS) {
        lastError = error;
        return 0;
    }
    return 1;
}

extern "C" int32_t IsWindow(HWND window) {
    return window && MessageHub::instance().isLive(window) ? 1 : 0;
}

extern "C" uint32_t GetLastError(void) {
    return lastError;
}

extern "C" void SetLastError(uint32_t code) {
    lastError = code;
}
