/*
 * Loads a library at run time and stores the addresses of the wanted functions in the caller's
 * pointers, stopping at the first one it cannot find.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

#include <cstring>

namespace tarvell {

std::string open_library(const char* soname, std::initializer_list<LibrarySymbol> symbols) {
  // Binding at once makes unresolved functions fail here, not at a later call.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return why ? std::string(why) : std::string(soname) + " could not be opened";
  }
  for (const LibrarySymbol& s : symbols) {
    void* address = ::dlsym(lib, s.name);
    if (address == nullptr) return std::string(soname) + " has no " + s.name;
    // POSIX guarantees a function's address survives the trip through void*.
    std::memcpy(s.slot, &address, sizeof address);
  }
  return {};
}

}  // namespace tarvell
