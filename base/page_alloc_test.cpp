#include "base/page_alloc.h"
#include "base/testing/resident.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace tarvell::base {
namespace {

using testing::resident_kb;

// Whatever the size, a grown array reads as zeros, also where a freed block
// of the process allocator is used again.
TEST(PageAllocTest, GrownArraysAreZeroWhereverTheirBlockCameFrom) {
  for (std::size_t n : {std::size_t{16}, std::size_t{4096}, std::size_t{3} << 20}) {
    SCOPED_TRACE(n);
    {
      PageVector<int> dirty(n, 7);
    }
    PageVector<int> v;
    v.resize(n);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](int x) { return x == 0; }));
    v.push_back(5);
    EXPECT_EQ(v.back(), 5);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// A large array takes memory as it is written, and gives all of it back
// when it is dropped.
TEST(PageAllocTest, ALargeArrayReturnsItsMemoryWhenDropped) {
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  const long before = resident_kb();
  auto v = std::make_unique<PageVector<char>>(kBytes);
  EXPECT_LT(resident_kb() - before, 8 * 1024) << "untouched pages take no memory";
  std::fill(v->begin(), v->end(), 'x');
  EXPECT_GT(resident_kb() - before, 56 * 1024);
  v.reset();
  EXPECT_LT(resident_kb() - before, 8 * 1024);
}
#endif

}  // namespace
}  // namespace tarvell::base
