#pragma once

// Pages behind capture buffers that the driver library may read but not write. A store into one
// is caught as a watchpoint catches it: noted with the instruction that made it, then let through,
// so that a read-modify-write that puts the bytes back as it found them still shows. The crash
// handler (crash_report.h) lets the store through; elsewhere such a store is a crash.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::probe {

struct GuardPageStore {
    uintptr_t address = 0;
    const void *instruction = nullptr;
};

// The system's page size.
std::size_t PageSize();

// Whether another page can be watched.
bool CanWatchGuardPage();

// Makes the page at `page` read-only and watches it. Returns the watch's number, or -1 when no
// more pages can be watched (the page is then left writable).
int WatchGuardPage(void *page);

// The first store into the watched page, once one came.
std::optional<GuardPageStore> GuardPageStoreOf(int watch);

// For a SIGSEGV handler: when `address` is in a watched page, notes the store, makes the page
// writable so that the store goes through on return, and gives true.
bool LetGuardPageStoreThrough(const void *address, const void *instruction);

} // namespace quorvel::probe
