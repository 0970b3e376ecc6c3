#pragma once

#include "scripted_driver.h"

#include "quorvel/message_receiver.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class QListWidget;
class QString;
class QWidget;

namespace quorvel::app {
class TMainForm;
}

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

// The scripted stand-in for the driver library that the main window runs on: one card that takes
// any PPI count.
testing::ScriptedDriver &StandIn();

// The main window on the stand-in driver, shown (on the offscreen platform unless another is
// chosen), made on first use.
app::TMainForm &Form();

// Leaves exactly `count` subscriptions of `ppis` PPIs each, made by the subscribe command on the
// main window's controls, with the subscription list rebuilt once and showing its last line.
// Does nothing when they are already there.
void UseSubscriptions(std::size_t count, uint32_t ppis);

// A plain list widget with Qt's defaults, as large as the main window's subscription list and
// shown in a window of its own: the baseline for the list figures. Emptied on every call.
QListWidget &PlainList();

// Runs the event loop until everything posted so far has been delivered and handled.
void DeliverPosted();

// A thread that runs one job at a time for the benchmark and stays for the whole run, so that
// starting a thread is never part of a measurement.
class Poster {
public:
    Poster();
    ~Poster();
    Poster(const Poster &) = delete;
    Poster &operator=(const Poster &) = delete;

    void start(std::function<void()> job);
    void wait();

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool busy_ = false;
    bool quitting_ = false;
    std::thread thread_;
};
Poster &SharedPoster();

// A receiver that counts the messages posted to it. Messages are delivered in the order posted, so
// once it has seen one posted after others, those have been handled too.
class Sentinel final : public platform::MessageReceiver {
public:
    intptr_t receiveMessage(uint32_t, uintptr_t, intptr_t) override {
        ++seen;
        return 0;
    }
    // Runs the event loop, waiting for events, until `seen` reaches `count`.
    void waitFor(int count) const;

    int seen = 0;
};
Sentinel &SharedSentinel();

// Seconds between two time points, for State::SetIterationTime.
inline double SecondsBetween(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// Message boxes shown since the start; the benchmarks expect none.
int UnexpectedBoxes();

// Ends every subscription and destroys the windows; called before the application object goes.
void ReleaseFixture();

} // namespace quorvel::bench
