/*
 * Checks which versions count as seen, when changed() completes and how a watch ends. The first
 * test needs no runtime, since nothing waits; the others run changed() through block_on, on a
 * second thread where the test body must act while a receiver is parked.
 */
#include "async/watch.h"

#include "async/runtime.h"
#include "async/test_support.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace tarvell::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing_support::sleep_for;
using testing_support::Watchdog;

TEST(Watch, VersionsAndBorrow) {
  WatchSender<std::string> tx("a");
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());  // the value at subscription counts as seen
  EXPECT_EQ(rx.borrow(), "a");
  tx.send("b");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "b");
  EXPECT_FALSE(rx.has_changed());
  tx.modify([](std::string& s) { s += "c"; });
  EXPECT_EQ(tx.get(), "bc");
  auto second = tx.subscribe();
  EXPECT_FALSE(second.has_changed());
  // send made version 1 and modify version 2; rx last saw 1, while second subscribed at 2.
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, ChangedWaitsForANewerVersionAndEndsWithTheSender) {
  Watchdog dog;
  Runtime rt(2);
  auto tx = std::make_optional<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  tx->send(1);
  EXPECT_TRUE(rt.block_on(rx.changed()));  // at once: version 1 not yet seen
  EXPECT_FALSE(rx.has_changed());          // changed() marked it seen
  auto next = std::async(std::launch::async, [&] { return rt.block_on(rx.changed()); });
  // A timeout here shows that the call is waiting, not answered from the version already seen.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  tx->modify([](int& v) { v += 10; });
  EXPECT_TRUE(next.get());
  EXPECT_EQ(rx.borrow(), 11);

  // Copies count: the watch ends with the last one, after any unseen version.
  auto copy = std::make_optional<WatchSender<int>>(*tx);
  tx.reset();
  copy->send(12);
  copy.reset();
  // The send of 12 made version 3 while rx had seen 2, so this answers true; with no senders left,
  // the next answers false.
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_FALSE(rt.block_on(rx.changed()));
}

TEST(Watch, ParkedReceiversWakeAndCancelPromptly) {
  Watchdog dog;
  Runtime rt(2);
  auto tx = std::make_optional<WatchSender<int>>(0);
  auto rx = tx->subscribe();
  auto quick = []() -> asio::awaitable<void> { co_await sleep_for(std::chrono::milliseconds(1)); };
  auto idx = rt.block_on([](WatchReceiver<int>* rx, auto quick) -> asio::awaitable<std::size_t> {
    // The timer wins with index 1; changed() must honour cancellation, or the combined wait would
    // not finish.
    auto r = co_await (rx->changed() || quick());
    co_return r.index();
  }(&rx, quick));
  EXPECT_EQ(idx, 1u);
  auto gone = std::async(std::launch::async, [&] { return rt.block_on(rx.changed()); });
  EXPECT_EQ(gone.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Destroying the last sender wakes the parked receiver without a new version, hence false.
  tx.reset();
  EXPECT_FALSE(gone.get());
}

}  // namespace
}  // namespace tarvell::async
