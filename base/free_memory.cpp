#include "base/free_memory.h"

// Declared weak so that a program without mimalloc (the sanitized builds use
// the system heap) links and simply has nothing to give back.
extern "C" {
void mi_thread_done() __attribute__((weak));
void mi_thread_init() __attribute__((weak));
void mi_collect(bool force) __attribute__((weak));
}

namespace tarvell::base {

void release_free_memory() {
  if (mi_thread_done == nullptr || mi_thread_init == nullptr || mi_collect == nullptr) return;
  // mimalloc keeps the pages a thread emptied until that thread allocates
  // again; a forced collection does not reach them. Ending the thread's heap
  // hands its segments over as a thread's exit would, and a collection from
  // the fresh heap then gives back whatever of them is free. Memory still in
  // use stays valid, wherever it is freed later.
  mi_thread_done();
  mi_thread_init();
  mi_collect(true);
}

}  // namespace tarvell::base
