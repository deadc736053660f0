#pragma once
// System libraries that only a rarely used feature needs (the network
// library, the update's archive and signature code) are opened on first use
// rather than linked: every linked library, with all it links in turn, is
// mapped and relocated before main() on every start.
#include <initializer_list>
#include <string>

namespace tarvell {

struct LibrarySymbol {
  const char* name;
  void* slot;  // the address of a function pointer of the function's own type
};

template <class F>
LibrarySymbol library_symbol(const char* name, F*& slot) {
  return {name, static_cast<void*>(&slot)};
}

// Opens `soname` (kept open for the life of the process) and fills each
// slot. Empty on success; otherwise what is missing, for an error text:
// "libarchive.so.13: cannot open shared object file ..." or "libfoo.so.1 has
// no foo_bar". Slots filled before a missing one keep their value.
std::string open_library(const char* soname, std::initializer_list<LibrarySymbol> symbols);

}  // namespace tarvell
