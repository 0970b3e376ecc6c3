// The baseline of the whole-process notification figure: a thread posts events one by one with
// QCoreApplication::postEvent to an object whose event() only counts them, with the same pause
// as the benchmark's driver library when 10,000 are waiting. Its CPU time is read from outside.
//
//     quorvel_post_baseline N
//
// Prints "ready" and waits for a line on standard input; then posts N events, prints "done" once
// all are counted, and ends at the end of its input.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

const QEvent::Type kBareEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
constexpr uint64_t kWaitingLimit = 10000;

class Counter final : public QObject {
public:
    explicit Counter(uint64_t expected) : expected_(expected) {}

    bool event(QEvent *event) override {
        if (event->type() != kBareEvent)
            return QObject::event(event);
        if (handled.fetch_add(1, std::memory_order_relaxed) + 1 == expected_)
            QCoreApplication::quit();
        return true;
    }
    std::atomic<uint64_t> handled{0};

private:
    const uint64_t expected_;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    Counter counter(count);
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);

    std::thread poster([&] {
        for (uint64_t n = 0; n < count; ++n) {
            while (n - counter.handled.load(std::memory_order_relaxed) >= kWaitingLimit)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            QCoreApplication::postEvent(&counter, new QEvent(kBareEvent));
        }
    });
    if (count > 0)
        app.exec();
    poster.join();
    std::printf("done\n");
    std::fflush(stdout);
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
