#include "base/free_memory.h"

// Declared weak so that a program without mimalloc (the sanitized builds use
// the system heap) links and simply has nothing to give back.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace tarvell::base {

void release_free_memory() {
  if (mi_collect != nullptr) mi_collect(true);
}

}  // namespace tarvell::base
