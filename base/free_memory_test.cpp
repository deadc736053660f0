#include "base/free_memory.h"
#include "base/testing/resident.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace tarvell::base {
namespace {

using testing::resident_kb;

// A worker after a burst of work: 32 MiB of mid-sized blocks written, then
// freed. Once it releases, that memory is the system's again, and the thread
// goes on allocating; what it allocated before and frees after stays valid.
TEST(FreeMemoryTest, AQuietWorkerGivesItsFreedMemoryBackAndWorksOn) {
  long baseline = 0, after_burst = 0, released = 0;
  bool kept_intact = false;
  std::thread worker([&] {
    auto kept = std::make_unique<char[]>(1000);
    std::memset(kept.get(), 'k', 1000);
    baseline = resident_kb();
    {
      std::vector<std::unique_ptr<char[]>> burst;
      for (int i = 0; i < 2048; ++i) {
        burst.push_back(std::make_unique<char[]>(16 * 1024));
        std::memset(burst.back().get(), 'x', 16 * 1024);
      }
    }
    after_burst = resident_kb();
    release_free_memory();
    released = resident_kb();
    std::vector<std::unique_ptr<char[]>> again;
    for (int i = 0; i < 64; ++i) again.push_back(std::make_unique<char[]>(16 * 1024));
    kept_intact = kept[0] == 'k' && kept[999] == 'k';
    kept.reset();
  });
  worker.join();
  EXPECT_TRUE(kept_intact);
#if defined(TARVELL_WITH_MIMALLOC)
  SCOPED_TRACE(::testing::Message() << "baseline " << baseline << " kB, after the burst " << after_burst << " kB");
  EXPECT_LT(released - baseline, 8 * 1024) << "released " << released << " kB";
#endif
}

}  // namespace
}  // namespace tarvell::base
