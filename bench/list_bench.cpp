// Rebuilding the subscription list from 10,000 records, against a plain list emptied and refilled
// with the same 10,000 lines made beforehand.

#include "bench_fixture.h"
#include "benchmarks.h"

#include "list_reading.h"
#include "main_form.h"
#include "subscription_list.h"

#include <QListWidget>
#include <QStringList>

#include <benchmark/benchmark.h>

namespace quorvel::bench {

namespace {

constexpr std::size_t kManySubscriptions = 10000;

void refreshSubList(benchmark::State &state) {
    UseSubscriptions(kManySubscriptions, 1);
    QListWidget &list = *Form().SubList;
    // As after a subscribe: the line that was selected before stays selected.
    const uint32_t selected = StandIn().subscriptions[kManySubscriptions / 2].context;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        subscriptions::RefreshSubList(list, Form().Subscriptions, selected);
        state.SetIterationTime(SecondsBetween(start, Clock::now()));
        DeliverPosted(); // the list lays itself out and paints, outside the measurement
    }
    state.counters["lines"] = static_cast<double>(list.count());
}

void plainListRefill(benchmark::State &state) {
    UseSubscriptions(kManySubscriptions, 1);
    const QStringList lines = testing::LinesOf(*Form().SubList);
    QListWidget &list = PlainList();
    list.addItems(lines);
    DeliverPosted();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        list.clear();
        list.addItems(lines);
        state.SetIterationTime(SecondsBetween(start, Clock::now()));
        DeliverPosted();
    }
    state.counters["lines"] = static_cast<double>(list.count());
}

} // namespace

void RegisterListBenchmarks() {
    benchmark::RegisterBenchmark("sublist_10000/plain_clear_add_items", plainListRefill)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sublist_10000/refresh_sub_list", refreshSubList)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace quorvel::bench
