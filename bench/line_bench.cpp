// The long line: one notification of a 100,000-PPI subscription, then the visible list repainted,
// against the same text set on a plain list and repainted. And the hexadecimal dump against the
// two ways of making the same bytes without it: copying them, and printing them one by one.

#include "bench_fixture.h"
#include "benchmarks.h"

#include "line_text.h"
#include "main_form.h"
#include "quorvel_messages.h"

#include <QCoreApplication>
#include <QListWidget>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace quorvel::bench {

namespace {

constexpr uint32_t kLongLinePpis = 100000;

void longLineNotification(benchmark::State &state) {
    UseSubscriptions(1, kLongLinePpis);
    const testing::ScriptedDriver::Subscription target = StandIn().subscriptions.back();
    QListWidget &list = *Form().SubList;
    Sentinel &sentinel = SharedSentinel();
    uint8_t value = 0;
    for (auto _ : state) {
        const int seen = sentinel.seen + 1;
        const Clock::time_point start = Clock::now();
        testing::ScriptedDriver::touch(target, ++value);
        PostMessageA(sentinel.hwnd(), 1, 0, 0);
        sentinel.waitFor(seen);
        list.viewport()->repaint();
        state.SetIterationTime(SecondsBetween(start, Clock::now()));
    }
    state.counters["line_chars"] = static_cast<double>(list.item(0)->text().size());
}

void longLinePlainList(benchmark::State &state) {
    // The same text as the subscription's line, in two versions that differ as two interrupts'
    // lines do, so that every iteration really changes the item.
    UseSubscriptions(1, kLongLinePpis);
    const QString first = Form().SubList->item(0)->text();
    QString second = first;
    second[3] = second[3] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    QListWidget &list = PlainList();
    list.addItem(first);
    DeliverPosted();
    bool flip = false;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        flip = !flip;
        list.item(0)->setText(flip ? second : first);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        list.viewport()->repaint();
        state.SetIterationTime(SecondsBetween(start, Clock::now()));
    }
    state.counters["line_chars"] = static_cast<double>(first.size());
}

std::vector<uint8_t> randomBytes(std::size_t count) {
    std::mt19937 generator(1177);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(count);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(byte(generator));
    return bytes;
}

// As the window dumps: into the list's UTF-16 text, which is there already.
void hexDump(benchmark::State &state, std::size_t count) {
    const std::vector<uint8_t> bytes = randomBytes(count);
    std::u16string text(3 * count, u' ');
    for (auto _ : state) {
        subscriptions::HexDump(text.data(), bytes);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
}

void copyOutput(benchmark::State &state, std::size_t count) {
    const std::vector<uint8_t> source = randomBytes(3 * count);
    std::vector<char> target(3 * count);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
}

void printBytes(benchmark::State &state, std::size_t count) {
    const std::vector<uint8_t> bytes = randomBytes(count);
    std::vector<char> text(3 * count + 1);
    for (auto _ : state) {
        char *out = text.data();
        for (const uint8_t b : bytes) {
            std::snprintf(out, 4, "%02X ", b);
            out += 3;
        }
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count));
}

} // namespace

void RegisterLineBenchmarks() {
    benchmark::RegisterBenchmark("long_line/plain_list", longLinePlainList)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("long_line/notification", longLineNotification)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const std::size_t count : {std::size_t{3}, std::size_t{3000}, std::size_t{300000}}) {
        const std::string size = std::to_string(count);
        benchmark::RegisterBenchmark(("memcpy_output/" + size).c_str(), copyOutput, count);
        benchmark::RegisterBenchmark(("snprintf/" + size).c_str(), printBytes, count);
        benchmark::RegisterBenchmark(("hexdump/" + size).c_str(), hexDump, count);
    }
}

} // namespace quorvel::bench
