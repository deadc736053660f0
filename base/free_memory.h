#pragma once
// Gives the memory this thread's allocator holds but no longer uses back to
// the system. The allocator returns freed pages only when the thread that
// freed them allocates again; a worker that goes quiet after a burst of work
// (a search, an index build) would otherwise keep them until it next runs.
namespace tarvell::base {

void release_free_memory();

}  // namespace tarvell::base
