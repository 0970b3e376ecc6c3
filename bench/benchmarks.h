#pragma once

// The benchmark families of the in-process program, registered in the order they run.
namespace quorvel::bench {

// A notification from a library thread to a visible line, against Qt's bare cross-thread event.
void RegisterMessageBenchmarks();
// The 100,000-PPI line and the hexadecimal dump.
void RegisterLineBenchmarks();
// Rebuilding the subscription list.
void RegisterListBenchmarks();
// A notification while 10,000 subscriptions exist; registered after the list figures, which leave
// those subscriptions in place.
void RegisterCrowdedNotificationBenchmark();

// How many notifications or events one iteration of the burst benchmarks posts.
inline constexpr int kBurst = 1000;

} // namespace quorvel::bench
