#include "line_printer.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvel::probe {

namespace {

// What may wait for the reader: enough for a burst of any rate, little enough that a reader
// that stopped costs no more memory than this.
constexpr std::size_t kMostQueuedBytes = std::size_t{8} << 20;
constexpr std::size_t kMostQueuedLines = 65536;

// Writes all of `text`; false when the descriptor refuses it.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

// Shared with the thread, which may outlive the printer when the process ends during a write
// that a reader never takes.
struct LinePrinter::State {
    int fd = -1;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    uint64_t dropped = 0;
    bool closing = false;
    bool gone = false;
    bool writing = false; // a line taken from the queue is being written
    bool done = false;

    void run() {
        std::unique_lock<std::mutex> held(lock);
        while (true) {
            changed.wait(held, [&] { return !queue.empty() || closing; });
            if (queue.empty())
                break;
            std::string line = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= line.size();
            writing = true;
            held.unlock();
            const bool written = writeAll(fd, line);
            held.lock();
            writing = false;
            if (!written) {
                gone = true;
                dropped += 1 + queue.size();
                queue.clear();
                queuedBytes = 0;
                break;
            }
        }
        done = true;
        changed.notify_all();
    }
};

LinePrinter::LinePrinter(int fd) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    std::thread([state = state_] { state->run(); }).detach();
}

LinePrinter::~LinePrinter() {
    if (!finished_)
        Finish(Clock::now());
}

void LinePrinter::Print(std::string line) {
    line += '\n';
    {
        const std::lock_guard<std::mutex> held(state_->lock);
        State &state = *state_;
        if (state.closing || state.gone || state.queue.size() >= kMostQueuedLines ||
            state.queuedBytes + line.size() > kMostQueuedBytes) {
            ++state.dropped;
            return;
        }
        state.queuedBytes += line.size();
        state.queue.push_back(std::move(line));
    }
    state_->changed.notify_one();
}

bool LinePrinter::ReaderGone() const {
    const std::lock_guard<std::mutex> held(state_->lock);
    return state_->gone;
}

uint64_t LinePrinter::Finish(Clock::time_point deadline) {
    finished_ = true;
    std::unique_lock<std::mutex> held(state_->lock);
    State &state = *state_;
    state.closing = true;
    state.changed.notify_all();
    if (state.changed.wait_until(held, deadline, [&] { return state.done; }))
        return state.dropped;
    // A line being written when time ran out counts as not written whole; nothing more is
    // started.
    const uint64_t notWritten = state.dropped + state.queue.size() + (state.writing ? 1 : 0);
    state.queue.clear();
    state.queuedBytes = 0;
    return notWritten;
}

} // namespace quorvel::probe
