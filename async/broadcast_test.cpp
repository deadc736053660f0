/*
 * Checks the broadcast channel in two ways. The first tests use one thread and try_recv, with
 * results rendered as short strings, to pin down lag counts, closing and receiver counts exactly.
 * The last one parks receivers on a runtime and wakes them from other threads, by a value, by a
 * lost race against a timer and by the end of the last sender. It reuses one receiver throughout,
 * so each stage has to leave nothing unread for the next.
 */
#include "async/broadcast.h"

#include "async/runtime.h"
#include "async/test_support.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarvell::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing_support::eventually;
using testing_support::sleep_for;
using testing_support::Watchdog;

// Renders what try_recv gives, for compact expectations.
template <class T>
std::string show(const std::optional<typename BroadcastReceiver<T>::Item>& item) {
  if (!item) return "-";
  if (auto* v = std::get_if<0>(&*item)) return fmt::format("{}", *v);
  if (auto* l = std::get_if<1>(&*item)) return fmt::format("lagged {}", l->missed);
  return "closed";
}

// The entry that ended the reading is kept, so a list shows whether the channel was merely empty
// ("-") or closed. Closed has to stop the loop because it is returned again on each further call.
template <class T>
std::vector<std::string> read_all(BroadcastReceiver<T>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto item = rx.try_recv();
    out.push_back(show<T>(item));
    if (!item || std::holds_alternative<Closed>(*item)) return out;
  }
}

TEST(Broadcast, LaggingReceiverIsToldWhatItMissedThenContinues) {
  BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto rx = tx.subscribe();
  auto fast = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(show<int>(fast.try_recv()), "1");
  // Seven values through four places leave 4 to 7. The first receiver has read nothing and misses
  // 1, 2 and 3; the fast one has read 1 and misses only 2 and 3.
  for (int i = 2; i <= 7; ++i) tx.send(i);
  EXPECT_EQ(read_all(rx), (std::vector<std::string>{"lagged 3", "4", "5", "6", "7", "-"}));
  EXPECT_EQ(read_all(fast), (std::vector<std::string>{"lagged 2", "4", "5", "6", "7", "-"}));
  tx.send(8);
  EXPECT_EQ(read_all(rx), (std::vector<std::string>{"8", "-"}));
}

TEST(Broadcast, ClosedOnceEverySenderIsGoneAndAllIsRead) {
  auto tx = std::make_optional<BroadcastSender<int>>(8);
  auto rx = tx->subscribe();
  auto copy = std::make_optional<BroadcastSender<int>>(*tx);
  tx->send(1);
  tx.reset();
  EXPECT_EQ(read_all(rx), (std::vector<std::string>{"1", "-"}));  // a copy still lives
  copy->send(2);
  BroadcastSender<int> moved = std::move(*copy);
  // Destroys a sender that was already moved from, which must not lower the sender count.
  copy.reset();
  moved.send(3);
  { auto gone = std::move(moved); }
  EXPECT_EQ(read_all(rx), (std::vector<std::string>{"2", "3", "closed"}));
  // Closed is not used up by reading it.
  EXPECT_EQ(read_all(rx), (std::vector<std::string>{"closed"}));
}

TEST(Broadcast, ReceiversLeaveTheCount) {
  BroadcastSender<int> tx(2);
  {
    auto a = tx.subscribe();
    // The subscription passes to b, so the count stays at 1 and falls once when both go out of
    // scope.
    auto b = std::move(a);
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(show<int>(late.try_recv()), "-");  // values before subscribing are not seen
}

TEST(Broadcast, AwaitingReceiversWakeAndCancelPromptly) {
  Watchdog dog;
  Runtime rt(2);
  BroadcastSender<std::string> tx(16);
  auto rx = tx.subscribe();
  // Blocks a second thread in the receive, leaving this one free to start the sender.
  auto got = std::async(std::launch::async, [&] {
    return rt.block_on([](BroadcastReceiver<std::string>* rx) -> asio::awaitable<std::string> {
      // A receiver the load holds back may be told first that it lagged.
      for (;;) {
        auto item = co_await rx->recv();
        if (auto* v = std::get_if<0>(&item)) co_return *v;
      }
    }(&rx));
  });
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Sent from a plain thread (again until it lands); the receiver resumes on the runtime.
    while (!stop) {
      tx.send("hello");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string first = got.get();
  stop = true;
  sender.join();
  EXPECT_EQ(first, "hello");
  // The sender may have repeated its value after the first was read; a leftover would win the race
  // below against the timer.
  while (rx.try_recv()) {
  }

  auto quick = []() -> asio::awaitable<void> { co_await sleep_for(std::chrono::milliseconds(1)); };
  auto timer_won = rt.block_on([](BroadcastReceiver<std::string>* rx, auto quick) -> asio::awaitable<bool> {
    // The operator flattens the item's variant: the timer's win is the trailing monostate.
    auto r = co_await (rx->recv() || quick());
    co_return std::holds_alternative<std::monostate>(r);
  }(&rx, quick));
  EXPECT_TRUE(timer_won);
  tx.send("after");
  // The receive that lost the race consumed nothing, so the same receiver and cursor still deliver
  // the next value.
  auto item = rt.block_on(rx.recv());
  EXPECT_EQ(std::get<0>(item), "after");

  // A parked receiver learns that the last sender has gone.
  auto closed = std::async(std::launch::async, [&] {
    return rt.block_on([](BroadcastReceiver<std::string>* rx) -> asio::awaitable<bool> {
      auto item = co_await rx->recv();
      co_return std::holds_alternative<Closed>(item);
    }(&rx));
  });
  { auto gone = std::move(tx); }
  // Holds in either order: a receiver already parked is woken by the last release, and one that
  // comes later finds no sender left.
  EXPECT_TRUE(closed.get());
}

}  // namespace
}  // namespace tarvell::async
