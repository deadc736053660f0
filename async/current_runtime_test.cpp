/*
 * Checks that nested scopes each show their own executor, that leaving one restores the one
 * before, and that another thread sees none.
 */
#include "async/current_runtime.h"

#include "async/runtime.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvell::async {
namespace {

TEST(CurrentRuntime, ScopesNestAndStayOnTheirThread) {
  Runtime rt(1);
  EXPECT_FALSE(current_runtime());
  {
    RuntimeScope outer(rt.executor());
    auto a = current_runtime();
    ASSERT_TRUE(a);
    {
      RuntimeScope inner(rt.executor());
      EXPECT_TRUE(current_runtime());
      EXPECT_NE(*current_runtime(), *a);  // a strand of its own
    }
    EXPECT_EQ(*current_runtime(), *a);
    // Starts as true, so the check below passes only if the thread really found no executor.
    bool seen_elsewhere = true;
    std::thread([&] { seen_elsewhere = current_runtime().has_value(); }).join();
    EXPECT_FALSE(seen_elsewhere);
  }
  EXPECT_FALSE(current_runtime());
}

}  // namespace
}  // namespace tarvell::async
