/*
 * Keeps a fixed table of pages made read-only and records the first store into each.
 * WatchGuardPage protects a page and appends it to the table. The SIGSEGV handler calls
 * LetGuardPageStoreThrough, which finds the page holding the faulting address, records the address
 * and instruction once, and makes the page writable so the store succeeds when the handler
 * returns. GuardPageStoreOf later reads that record. The table fields are atomics because the
 * handler reads them.
 */
#include "guard_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace quorvel::probe {

namespace {

// Enough for the subscriptions of any check on the first cards; later buffers go unwatched.
constexpr int kMostWatchedPages = 256;

struct WatchedPage {
    std::atomic<uintptr_t> start{0};
    std::atomic<uintptr_t> address{0};
    std::atomic<const void *> instruction{nullptr};
};

WatchedPage watched[kMostWatchedPages];
std::atomic<int> watchedCount{0};
// Read in the signal handler, where sysconf is not to be called.
std::atomic<std::size_t> pageSize{0};

} // namespace

std::size_t PageSize() {
    // Cached on first call; WatchGuardPage calls this, so the size is set before any page can
    // fault.
    if (!pageSize.load())
        pageSize.store(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    return pageSize.load();
}

bool CanWatchGuardPage() {
    return watchedCount.load() < kMostWatchedPages;
}

int WatchGuardPage(void *page) {
    const int index = watchedCount.load();
    // On a full table or a failed mprotect nothing is recorded.
    if (index >= kMostWatchedPages || mprotect(page, PageSize(), PROT_READ) != 0)
        return -1;
    watched[index].start.store(reinterpret_cast<uintptr_t>(page));
    // The count grows only after the start is stored, so the handler never scans an entry without
    // its page.
    watchedCount.store(index + 1);
    return index;
}

std::optional<GuardPageStore> GuardPageStoreOf(int watch) {
    if (watch < 0 || watch >= watchedCount.load() || !watched[watch].address.load())
        return std::nullopt;
    return GuardPageStore{watched[watch].address.load(), watched[watch].instruction.load()};
}

bool LetGuardPageStoreThrough(const void *address, const void *instruction) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    const uintptr_t size = pageSize.load();
    const int count = watchedCount.load();
    for (int i = 0; i < count; ++i) {
        WatchedPage &page = watched[i];
        const uintptr_t start = page.start.load();
        // A page covers [start, start + size); the unsigned difference also rejects addresses
        // below start.
        if (at < start || at - start >= size)
            continue;
        uintptr_t none = 0;
        // Only the first store is kept; a later fault on the same page leaves the record as it
        // was.
        if (page.address.compare_exchange_strong(none, at))
            page.instruction.store(instruction);
        mprotect(reinterpret_cast<void *>(start), size, PROT_READ | PROT_WRITE);
        return true;
    }
    return false;
}

} // namespace quorvel::probe
