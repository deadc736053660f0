#pragma once
// An allocator for the few very large arrays of the process (the file
// index's in-memory search tables and the lists they are built from). Blocks
// of a megabyte and more are mapped straight from the system and unmapped
// when freed, so the memory goes back the moment an array is dropped. The
// process allocator keeps freed blocks of that size for reuse, and a build
// that went through a few of them would leave the process tens of megabytes
// above what it still holds. Smaller blocks use the process allocator.
//
// Blocks come zeroed, and elements that a resize adds are left as they are
// (zero) rather than written: a mapped array takes memory only as it is
// filled in.
//
// Under AddressSanitizer every block uses the process allocator, so that the
// sanitizer still checks these arrays.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvell::base {

namespace page_alloc {
void* allocate(std::size_t bytes);
void deallocate(void* p, std::size_t bytes) noexcept;
}  // namespace page_alloc

template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(page_alloc::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { page_alloc::deallocate(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept { return true; }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace tarvell::base
