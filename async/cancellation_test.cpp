/*
 * Tests the token as a plain flag shared by copies, as a wake-up for parked coroutines, and as one
 * side of a race. The waiter count serves both to know when coroutines have parked and to prove
 * that none stays registered afterwards.
 */
#include "async/cancellation.h"

#include "async/runtime.h"
#include "async/test_support.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace tarvell::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing_support::eventually;
using testing_support::sleep_for;
using testing_support::Watchdog;

TEST(CancellationToken, CopiesShareOneFlag) {
  CancellationToken a;
  CancellationToken b = a;
  CancellationToken other;
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(other));
  EXPECT_FALSE(b.is_cancelled());
  a.cancel();
  a.cancel();  // idempotent
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
}

TEST(CancellationToken, WaitersWakeOnCancel) {
  Watchdog dog;
  Runtime rt(2);
  CancellationToken token;
  token.cancel();
  rt.block_on(token.cancelled());  // at once when already cancelled

  CancellationToken later;
  std::atomic<int> woken{0};
  for (int i = 0; i < 5; ++i)
    rt.spawn([](CancellationToken t, std::atomic<int>* n) -> asio::awaitable<void> {
      co_await t.cancelled();
      ++*n;
    }(later, &woken));
  // Without this wait the cancel could come first, and the coroutines would return early instead
  // of being woken.
  ASSERT_TRUE(eventually([&] { return later.waiter_count() == 5; }));
  std::thread([later] { later.cancel(); }).join();
  EXPECT_TRUE(eventually([&] { return woken == 5; }));
  EXPECT_EQ(later.waiter_count(), 0u);
}

TEST(CancellationToken, LosesARacePromptlyAndLeavesNoWaiter) {
  Watchdog dog;
  Runtime rt(4);
  CancellationToken never;
  // Repeated so that a waiter left behind in any round shows in the count after the loop.
  for (int i = 0; i < 200; ++i) {
    auto v = rt.block_on([](CancellationToken t) -> asio::awaitable<std::variant<std::monostate, int>> {
      auto seven = []() -> asio::awaitable<int> { co_return 7; };
      co_return co_await (t.cancelled() || seven());
    }(never));
    // The operands map to the variant in order, and the token's void result takes index 0 as a
    // monostate.
    ASSERT_EQ(v.index(), 1u);
    EXPECT_EQ(std::get<1>(v), 7);
  }
  EXPECT_EQ(never.waiter_count(), 0u);
  // And the other way round: the token wins against a long timer.
  CancellationToken soon;
  std::thread canceller([soon] { soon.cancel(); });
  // The cancel may land before or after the coroutine parks; index 0 is right both ways. The
  // operator also cancels the losing timer, so the hour is not waited out.
  auto v = rt.block_on([](CancellationToken t) -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
    co_return co_await (t.cancelled() || sleep_for(std::chrono::hours(1)));
  }(soon));
  canceller.join();
  EXPECT_EQ(v.index(), 0u);
}

}  // namespace
}  // namespace tarvell::async
