/*
 * Hands out zero-filled memory, from operator new below 1 MiB and as whole mapped pages from there
 * on. deallocate repeats the size test to choose the matching release, so it must be given the
 * byte count that allocate got.
 */
#include "base/page_alloc.h"

#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace tarvell::base::page_alloc {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapped = false;
#else
constexpr bool kMapped = true;
#endif
constexpr std::size_t kMapFrom = std::size_t{1} << 20;

std::size_t whole_pages(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // With pages of 4096 bytes, 1048577 bytes become 1052672.
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* allocate(std::size_t bytes) {
  if (!kMapped || bytes < kMapFrom) {
    void* p = ::operator new(bytes);
    std::memset(p, 0, bytes);
    return p;
  }
  void* p = ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (!kMapped || bytes < kMapFrom) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, whole_pages(bytes));
}

}  // namespace tarvell::base::page_alloc
