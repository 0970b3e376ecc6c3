// Notifications end to end: a library thread fills a buffer and posts, the receiver panel's
// handler rebuilds its line and puts it in the visible subscription list. The baseline is the
// cheapest cross-thread delivery Qt offers: one posted event per notification to an empty handler.

#include "bench_fixture.h"
#include "benchmarks.h"

#include "main_form.h"
#include "quorvel_messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QListWidget>
#include <QObject>

#include <benchmark/benchmark.h>

#include <string>

namespace quorvel::bench {

namespace {

const QEvent::Type kBareEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class EmptyHandler final : public QObject {
public:
    bool event(QEvent *event) override {
        if (event->type() != kBareEvent)
            return QObject::event(event);
        ++handled;
        return true;
    }
    int handled = 0;
};

void bareEvents(benchmark::State &state) {
    static EmptyHandler receiver;
    Form(); // the same application state as the notification benchmarks
    Poster &poster = SharedPoster();
    for (auto _ : state) {
        const int target = receiver.handled + kBurst;
        const Clock::time_point start = Clock::now();
        poster.start([] {
            for (int i = 0; i < kBurst; ++i)
                QCoreApplication::postEvent(&receiver, new QEvent(kBareEvent));
        });
        while (receiver.handled < target)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const Clock::time_point end = Clock::now();
        poster.wait();
        state.SetIterationTime(SecondsBetween(start, end));
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}

// The user-interface side of one burst, kept out of line so that a profiler can be pointed at it.
[[gnu::noinline]] void handleBurst(const Sentinel &sentinel, int seen) {
    sentinel.waitFor(seen);
}

// Bursts of notifications to the last subscription, whose line is on screen, while `registered`
// subscriptions exist.
void notifications(benchmark::State &state, std::size_t registered) {
    UseSubscriptions(registered, 1);
    const testing::ScriptedDriver::Subscription target = StandIn().subscriptions.back();
    Sentinel &sentinel = SharedSentinel();
    const HWND sentinelWindow = sentinel.hwnd();
    Poster &poster = SharedPoster();
    int refused = 0;
    uint8_t value = 0;
    for (auto _ : state) {
        const int seen = sentinel.seen + 1;
        const uint8_t first = value;
        value = static_cast<uint8_t>(value + kBurst);
        const Clock::time_point start = Clock::now();
        poster.start([&refused, target, first, sentinelWindow] {
            for (int i = 0; i < kBurst; ++i)
                refused +=
                    testing::ScriptedDriver::touch(target, static_cast<uint8_t>(first + i)) ? 0 : 1;
            refused += PostMessageA(sentinelWindow, 1, 0, 0) ? 0 : 1;
        });
        handleBurst(sentinel, seen);
        const Clock::time_point end = Clock::now();
        poster.wait();
        state.SetIterationTime(SecondsBetween(start, end));
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    if (refused > 0)
        state.SkipWithError(
            ("the message layer refused " + std::to_string(refused) + " notifications").c_str());
    if (UnexpectedBoxes() > 0)
        state.SkipWithError("a message box was shown");
}

} // namespace

void RegisterMessageBenchmarks() {
    benchmark::RegisterBenchmark("bare_posted_event", bareEvents)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("notification/registered:1", notifications, std::size_t{1})
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

void RegisterCrowdedNotificationBenchmark() {
    benchmark::RegisterBenchmark("notification/registered:10000", notifications, std::size_t{10000})
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}

} // namespace quorvel::bench
