#include "quorvel_messages.h"

#include "quorvel/handler_boundary.h"
#include "quorvel/message_receiver.h"
#include "quorvel/post_hook.h"

#include <QCoreApplication>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex> // std::lock_guard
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
// event loop in between, and the clock is read after each step, not after each message. A step
// holds messages of at most kStepKinds receivers and numbers, so that its length stays near
// that many handlers that do their full work, however many messages repeat.
constexpr std::size_t kStepMessages = 1024;
constexpr std::size_t kStepKinds = 64;
static_assert(kStepKinds <= 256, "a message's kind is kept in a byte");
// A pass over the queue ends after this much time, so that input and painting get their turn
// during a flood, or after as many messages as four full steps: painting costs far more than a
// message, so a pass is long enough that a flood is painted at most once per pass.
constexpr auto kPassTime = std::chrono::milliseconds(8);
constexpr std::size_t kPassMessages = 4 * kStepMessages;

// The queue's lock is held for a few instructions at a time, by a poster and by the
// user-interface thread: a thread that finds it taken spins a little before it sleeps, since
// sleeping and being woken cost a hundred times more than the wait.
class QueueLock {
public:
    void lock() {
        int free = kFree;
        if (!state_.compare_exchange_strong(free, kTaken, std::memory_order_acquire))
            lockAfterWaiting();
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kTakenWithSleepers)
            state_.notify_one();
    }

private:
    static constexpr int kFree = 0;
    static constexpr int kTaken = 1;
    static constexpr int kTakenWithSleepers = 2;
    static constexpr int kSpins = 200;

    void lockAfterWaiting() {
        for (int spin = 0; spin < kSpins; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            int free = kFree;
            if (state_.load(std::memory_order_relaxed) == kFree &&
                state_.compare_exchange_weak(free, kTaken, std::memory_order_acquire))
                return;
        }
        // Whoever unlocks now wakes a sleeper; this thread may be it.
        while (state_.exchange(kTakenWithSleepers, std::memory_order_acquire) != kFree)
            state_.wait(kTakenWithSleepers, std::memory_order_relaxed);
    }

    std::atomic<int> state_{kFree};
};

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
    void planStep();

    MessageReceiver *receiverOf(HWND window);
    void setTakenWaiting(std::size_t count) {
        takenWaiting_.store(count, std::memory_order_relaxed);
    }

    // Shared with the posters, under the lock.
    QueueLock mutex_;
    // Changed on the user-interface thread only, under the lock; that thread reads it without.
    std::unordered_map<HWND, MessageReceiver *> receivers_;
    // The last handle that a post found live: a flood posts to one window again and again.
    HWND lastPostedLive_ = nullptr;
    std::vector<PendingMessage> queue_;
    // No more messages than this fit before the limit: the count is found again once it runs
    // out. Delivered and dropped messages only make room, and a swap moves messages without
    // changing how many wait.
    std::size_t knownRoom_ = 0;
    uintptr_t lastHandle_ = 0;
    bool wakePending_ = false;
    // Lives on the user-interface thread; a queued call to it wakes that thread for a pass.
    QObject *dispatcher_ = nullptr;

    // Messages taken out of the queue and not yet delivered, oldest first, from `next_` on. They
    // count against the queue's limit until they are delivered. Only the user-interface thread
    // touches these, a nested event loop included, which goes on where its handler left off.
    // They start a cache line of their own, so that posts do not slow delivery down.
    alignas(64) std::vector<PendingMessage> taken_;
    std::size_t next_ = 0;
    std::size_t stepEnd_ = 0;
    bool deliveringRepeated_ = false;
    // The receivers and numbers of the step being planned, and which of them each message has.
    std::vector<std::pair<HWND, uint32_t>> stepKinds_;
    std::vector<std::size_t> lastOfKind_;
    std::vector<uint8_t> kindOf_;
    // The receiver that the last delivery found.
    HWND lastDelivered_ = nullptr;
    MessageReceiver *lastDeliveredReceiver_ = nullptr;
    // How many of `taken_` still wait. Written by the user-interface thread alone; posters read
    // it only when the room they know of has run out.
    alignas(64) std::atomic<std::size_t> takenWaiting_{0};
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
    if (lastPostedLive_ == window)
        lastPostedLive_ = nullptr;
    if (lastDelivered_ == window)
        lastDelivered_ = nullptr;
    // Messages still waiting for it are dropped when their turn comes.
}

bool MessageHub::isLive(HWND window) {
    std::lock_guard lock(mutex_);
    return receivers_.contains(window);
}

uint32_t MessageHub::post(const PendingMessage &message) {
    std::lock_guard lock(mutex_);
    if (!lastPostedLive_ || message.window != lastPostedLive_) {
        if (!receivers_.contains(message.window))
            return ERROR_INVALID_WINDOW_HANDLE;
        lastPostedLive_ = message.window;
    }
    if (knownRoom_ == 0) {
        const std::size_t waiting = queue_.size() + takenWaiting_.load(std::memory_order_relaxed);
        if (waiting >= QUORVEL_MESSAGE_QUEUE_LIMIT)
            return ERROR_NOT_ENOUGH_QUOTA;
        knownRoom_ = QUORVEL_MESSAGE_QUEUE_LIMIT - waiting;
    }
    --knownRoom_;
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
    setTakenWaiting(takenWaiting_.load(std::memory_order_relaxed) - dropped);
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

// Ends the step before the message that would bring a kind too many, and marks the messages of
// the step that the same receiver gets again, with the same number, later in the step.
void MessageHub::planStep() {
    stepKinds_.clear();
    lastOfKind_.clear();
    kindOf_.clear();
    const std::size_t most = std::min(taken_.size(), next_ + kStepMessages);
    std::size_t end = next_;
    for (; end < most; ++end) {
        const std::pair kind(taken_[end].window, taken_[end].message);
        const auto found = std::find(stepKinds_.begin(), stepKinds_.end(), kind);
        if (found == stepKinds_.end() && stepKinds_.size() == kStepKinds)
            break;
        const auto index = static_cast<std::size_t>(found - stepKinds_.begin());
        if (found == stepKinds_.end()) {
            stepKinds_.push_back(kind);
            lastOfKind_.push_back(end);
        } else {
            lastOfKind_[index] = end;
        }
        kindOf_.push_back(static_cast<uint8_t>(index));
    }
    stepEnd_ = end;
    for (std::size_t i = next_; i < stepEnd_; ++i)
        taken_[i].repeatedLater = lastOfKind_[kindOf_[i - next_]] != i;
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
    {
        std::lock_guard lock(mutex_);
        if (next_ == taken_.size()) {
            if (queue_.empty())
                return false; // posts from now on wake the thread again
            taken_.clear();
            taken_.swap(queue_);
            next_ = 0;
            setTakenWaiting(taken_.size());
        }
        wakeForRestLocked();
    }
    planStep();
    return true;
}

MessageReceiver *MessageHub::receiverOf(HWND window) {
    if (lastDelivered_ && window == lastDelivered_)
        return lastDeliveredReceiver_;
    const auto found = receivers_.find(window);
    if (found == receivers_.end())
        return nullptr;
    lastDelivered_ = window;
    lastDeliveredReceiver_ = found->second;
    return found->second;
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
            setTakenWaiting(takenWaiting_.load(std::memory_order_relaxed) - 1);
            // Receivers live and die on this thread only, so the one found is alive here.
            MessageReceiver *receiver = receiverOf(m.window);
            if (!receiver)
                continue;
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

std::atomic<PostHook> postHook{nullptr};

void SetPostHook(PostHook hook) {
    postHook.store(hook, std::memory_order_release);
}

std::atomic<IsWindowHook> isWindowHook{nullptr};

void SetIsWindowHook(IsWindowHook hook) {
    isWindowHook.store(hook, std::memory_order_release);
}

} // namespace quorvel::platform

using quorvel::platform::lastError;
using quorvel::platform::MessageHub;

extern "C" int32_t PostMessageA(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (const auto hook = quorvel::platform::postHook.load(std::memory_order_acquire)) {
        if (const uint32_t refused = hook(window, message); refused != ERROR_SUCCESS) {
            lastError = refused;
            return 0;
        }
    }
    const uint32_t error = MessageHub::instance().post({window, message, wParam, lParam});
    if (error != ERROR_SUCCESS) {
        lastError = error;
        return 0;
    }
    return 1;
}

extern "C" int32_t IsWindow(HWND window) {
    const int32_t live = window && MessageHub::instance().isLive(window) ? 1 : 0;
    if (const auto hook = quorvel::platform::isWindowHook.load(std::memory_order_acquire))
        return hook(window, live);
    return live;
}

extern "C" uint32_t GetLastError(void) {
    return lastError;
}

extern "C" void SetLastError(uint32_t code) {
    lastError = code;
}
