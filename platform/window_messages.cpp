#include "quorvel_messages.h"

#include "quorvel/handler_boundary.h"
#include "quorvel/message_receiver.h"

#include <QCoreApplication>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::platform {

namespace {

struct PendingMessage {
    HWND window;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    // Set for the messages of one step behind which the same receiver has another message of
    // the same number in that step.
    bool repeatedLater = false;
    // Set when the receiver's waiting messages were dropped after this one was queued.
    bool dropped = false;
};

// Messages are taken from the queue in steps: one step is delivered with nothing else of the
// event loop in between, and the clock is read after each step, not after each message.
constexpr std::size_t kStepMessages = 64;
// A pass over the queue ends after this many messages or this much time, whichever comes first,
// so that input and painting get their turn during a flood.
constexpr std::size_t kPassMessages = 512;
constexpr auto kPassTime = std::chrono::milliseconds(8);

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
    void dropWaiting(HWND window);
    void deliverPass();
    bool deliveringRepeatedMessage() const { return deliveringRepeated_; }

private:
    void wakeLocked();
    void wakeForRestLocked();
    bool startStep();
    void markRepeats();

    std::mutex mutex_;
    // Changed on the user-interface thread only, under the lock; that thread reads it without.
    std::unordered_map<HWND, MessageReceiver *> receivers_;
    std::vector<PendingMessage> queue_;
    uintptr_t lastHandle_ = 0;
    bool wakePending_ = false;
    // Lives on the user-interface thread; a queued call to it wakes that thread for a pass.
    QObject *dispatcher_ = nullptr;

    // Messages taken out of the queue and not yet delivered, oldest first, from `next_` on. They
    // count against the queue's limit until they are delivered. Only the user-interface thread
    // touches these, a nested event loop included, which goes on where its handler left off.
    std::vector<PendingMessage> taken_;
    std::size_t next_ = 0;
    std::size_t stepEnd_ = 0;
    std::atomic<std::size_t> takenWaiting_{0};
    bool deliveringRepeated_ = false;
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
    // Messages still waiting for it are dropped when their turn comes.
}

bool MessageHub::isLive(HWND window) {
    std::lock_guard lock(mutex_);
    return receivers_.contains(window);
}

uint32_t MessageHub::post(const PendingMessage &message) {
    std::lock_guard lock(mutex_);
    if (!receivers_.contains(message.window))
        return ERROR_INVALID_WINDOW_HANDLE;
    if (queue_.size() + takenWaiting_.load(std::memory_order_relaxed) >=
        QUORVEL_MESSAGE_QUEUE_LIMIT)
        return ERROR_NOT_ENOUGH_QUOTA;
    queue_.push_back(message);
    wakeLocked();
    return ERROR_SUCCESS;
}

// Called on the user-interface thread, which alone touches the messages taken out.
void MessageHub::dropWaiting(HWND window) {
    std::size_t dropped = 0;
    for (std::size_t i = next_; i < taken_.size(); ++i) {
        if (taken_[i].window == window && !taken_[i].dropped) {
            taken_[i].dropped = true;
            ++dropped;
        }
    }
    std::lock_guard lock(mutex_);
    takenWaiting_.fetch_sub(dropped, std::memory_order_relaxed);
    std::erase_if(queue_, [window](const PendingMessage &m) { return m.window == window; });
}

void MessageHub::wakeLocked() {
    if (wakePending_)
        return;
    wakePending_ = true;
    // The wake carries nothing: the messages pass through this hub's queue under its lock.
    QMetaObject::invokeMethod(
        dispatcher_, [] { instance().deliverPass(); }, Qt::QueuedConnection);
}

// Marks the messages of the step that the same receiver gets again, with the same number, later
// in the step. Walking backwards, the first sight of a pair is its last message.
void MessageHub::markRepeats() {
    std::vector<std::pair<HWND, uint32_t>> seen;
    for (std::size_t i = stepEnd_; i-- > next_;) {
        PendingMessage &m = taken_[i];
        const std::pair key(m.window, m.message);
        m.repeatedLater = std::find(seen.begin(), seen.end(), key) != seen.end();
        if (!m.repeatedLater)
            seen.push_back(key);
    }
}

// A handler may run a nested event loop, which must go on delivering what waits behind its
// message; and once a pass ends, the next one must come. So while more than the message about to
// be delivered waits, a wake is pending.
void MessageHub::wakeForRestLocked() {
    if (taken_.size() - next_ + queue_.size() > 1)
        wakeLocked();
}

// Makes the next step ready; false when nothing is waiting.
bool MessageHub::startStep() {
    std::lock_guard lock(mutex_);
    if (next_ == taken_.size()) {
        if (queue_.empty())
            return false; // posts from now on wake the thread again
        taken_.clear();
        taken_.swap(queue_);
        next_ = 0;
        takenWaiting_.store(taken_.size(), std::memory_order_relaxed);
    }
    stepEnd_ = std::min(taken_.size(), next_ + kStepMessages);
    wakeForRestLocked();
    markRepeats();
    return true;
}

void MessageHub::deliverPass() {
    {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
        // A pass in a nested loop goes on with the step that its handler's pass left.
        if (next_ < stepEnd_)
            wakeForRestLocked();
    }
    const auto deadline = std::chrono::steady_clock::now() + kPassTime;
    std::size_t delivered = 0;
    while (delivered < kPassMessages) {
        // A nested loop may have finished the step, or started the next one.
        if (next_ == stepEnd_ && !startStep())
            return;
        while (next_ < stepEnd_) {
            const PendingMessage m = taken_[next_++];
            ++delivered;
            if (m.dropped)
                continue;
            takenWaiting_.fetch_sub(1, std::memory_order_relaxed);
            // Receivers live and die on this thread only, so the one found is alive here.
            const auto found = receivers_.find(m.window);
            if (found == receivers_.end())
                continue;
            MessageReceiver *receiver = found->second;
            const bool outer = std::exchange(deliveringRepeated_, m.repeatedLater);
            RunHandler([&] { receiver->receiveMessage(m.message, m.wParam, m.lParam); });
            deliveringRepeated_ = outer;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    // The step's wake, or a post's, brings the rest.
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

void MessageReceiver::dropWaitingMessages() {
    if (handle_)
        MessageHub::instance().dropWaiting(handle_);
}

bool MessageReceiver::sameMessageFollows() {
    return MessageHub::instance().deliveringRepeatedMessage();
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
