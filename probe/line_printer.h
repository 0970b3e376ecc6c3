#pragma once

// The watch's lines go to standard output from a thread of their own, so that a reader of the
// output that is slow, or reads nothing, never holds up the thread that stamps and records the
// notifications: what the reader cannot take in time is dropped and counted, never waited for.

#include "receivers.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quorvel::probe {

class LinePrinter {
public:
    // Writes to the descriptor `fd`, which it does not close.
    explicit LinePrinter(int fd);
    // Finish(), with no time to write what is still queued.
    ~LinePrinter();
    LinePrinter(const LinePrinter &) = delete;
    LinePrinter &operator=(const LinePrinter &) = delete;

    // Queues one line (without its line end). When the queue is full, the line is dropped and
    // counted instead.
    void Print(std::string line);
    // True once a write failed: the reader closed its end.
    bool ReaderGone() const;

    // Takes no more lines and gives the thread until `deadline` to write what is queued.
    // Returns how many lines were never written whole; a write still blocked then is left to
    // the process's end.
    uint64_t Finish(Clock::time_point deadline);

private:
    struct State;
    std::shared_ptr<State> state_;
    bool finished_ = false;
};

} // namespace quorvel::probe
