#pragma once

#include <cstdint>

#include "quorvel_window.h"

namespace quorvel::platform {

// Sees every post on the posting thread before it is queued: it may hold the thread there for a
// while, or refuse the post by returning a last error (0 lets it through). The probe uses it to
// meet a driver library with the faults of its surroundings; nothing in the program sets it, and
// while none is set a post costs one load more.
using PostHook = uint32_t (*)(HWND window, uint32_t message);

// Sets the hook, or none with nullptr.
void SetPostHook(PostHook hook);

// Sees every IsWindow on the calling thread once the layer has answered `live`, and gives the
// answer the caller gets: the probe makes a receiver vanish right behind a yes, as a window
// destroyed between a library's IsWindow and its post does. Nothing in the program sets it.
using IsWindowHook = int32_t (*)(HWND window, int32_t live);

// Sets the hook, or none with nullptr.
void SetIsWindowHook(IsWindowHook hook);

} // namespace quorvel::platform
