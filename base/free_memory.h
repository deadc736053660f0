#pragma once
// Gives the memory this thread's allocator holds but no longer uses back to
// the system. The allocator returns freed pages only when the thread that
// freed them allocates again; a worker that goes quiet after a burst of work
// (a search, an index build) would otherwise keep them until it next runs.
#include <chrono>

namespace tarvell::base {

void release_free_memory();

// How long a worker thread waits idle before it calls release_free_memory:
// after a search or an index build, not between the keystrokes of a typed
// word, whose searches would only fault the memory in again.
inline constexpr std::chrono::milliseconds kQuietBeforeRelease{1000};

}  // namespace tarvell::base
