/*
 * Exercises ordering, closing, waiting for room, cancellation, timeouts and wake-ups, pairing
 * coroutines on a Runtime with plain threads. Short sleeps give one side time to park before the
 * other acts, so that the waiting path is likely to be the one taken.
 */
#include "async/channel.h"

#include "async/runtime.h"
#include "async/test_support.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tarvell::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing_support::eventually;
using testing_support::sleep_for;
using testing_support::Watchdog;

class ChannelTest : public testing::Test {
 protected:
  // Declared before the runtime, so it is destroyed after it and still exists while the runtime is
  // torn down.
  Watchdog dog;
  Runtime rt{3};
};

// Takes the receiver by value so that it lives in the coroutine frame. It returns only when the
// stream ends, so a caller still holding a Sender would wait forever.
template <class T>
asio::awaitable<std::vector<T>> drain(Receiver<T> rx) {
  std::vector<T> out;
  while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
  co_return out;
}

TEST_F(ChannelTest, StreamEndsAfterTheLastSenderAndTheDrain) {
  auto [tx, rx] = bounded_channel<int>(8);
  EXPECT_EQ(rx.capacity(), 8u);
  // The sender count goes to 2 here, back to 1 at tx.reset(), stays 1 through the move, and
  // reaches 0 when the empty handle is assigned.
  Sender<int> copy = tx;
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(copy.try_send(2));
  tx.reset();
  EXPECT_TRUE(copy.try_send(3));
  Sender<int> moved = std::move(copy);
  EXPECT_TRUE(moved.try_send(4));
  moved = Sender<int>();  // the last handle goes: queued items are still read
  EXPECT_EQ(rt.block_on(drain(std::move(rx))), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ChannelTest, ParkedReceiverSeesTheEndOfTheStream) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_EQ(rx.capacity(), 0u);
  // The thread owns the one Sender, so its reset ends the stream that drain is reading.
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tx.send_blocking("a");
    tx.reset();
  });
  EXPECT_EQ(rt.block_on(drain(std::move(rx))), (std::vector<std::string>{"a"}));
  sender.join();
}

TEST_F(ChannelTest, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // One coroutine parks waiting for room; dropping the receiver releases it with false.
  std::promise<bool> parked_result;
  // The handle and pointer go in as parameters, which are copied into the coroutine frame;
  // captures would dangle once this temporary lambda is gone.
  rt.spawn([](Sender<int> tx, std::promise<bool>* out) -> asio::awaitable<void> {
    out->set_value(co_await tx.send(2));
  }(tx, &parked_result));
  std::thread blocked([&] { EXPECT_FALSE(tx.send_blocking(3)); });
  // A send that starts late still returns false, through the receiver_alive check, so the sleep
  // affects the path taken and not the result.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(parked_result.get_future().get());
  blocked.join();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(4));
  EXPECT_FALSE(tx.send_blocking(5));
  EXPECT_FALSE(rt.block_on(tx.send(6)));
}

TEST_F(ChannelTest, BoundedSendWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(99));  // full
  std::atomic<bool> third_sent{false};
  rt.spawn([](Sender<int> tx, std::atomic<bool>* sent) -> asio::awaitable<void> {
    co_await tx.send(3);
    *sent = true;
  }(tx, &third_sent));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(third_sent.load());
  // Taking 1 lets refill move the parked 3 in, so the queue reads 2, 3. The sending coroutine
  // resumes a little later on the runtime, hence the polling below.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(eventually([&] { return third_sent.load(); }));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(ChannelTest, CancelledWaitsEndPromptlyAndLoseNothing) {
  auto [tx, rx] = bounded_channel<int>(1);
  auto quick = []() -> asio::awaitable<int> {
    co_await sleep_for(std::chrono::milliseconds(1));
    co_return 0;
  };
  // A receive with nothing to read loses the race...
  auto r = rt.block_on([](Receiver<int>* rx, auto quick) -> asio::awaitable<std::size_t> {
    // The operator cancels the loser and yields a variant whose index names the winner; 1 is
    // quick().
    auto v = co_await (rx->recv() || quick());
    co_return v.index();
  }(&rx, quick));
  EXPECT_EQ(r, 1u);
  // ...and the next item goes to the next receive, not to the cancelled one.
  ASSERT_TRUE(tx.try_send(10));
  EXPECT_EQ(rt.block_on(rx.recv()), 10);

  // A send waiting for room loses the race and its value is not delivered.
  ASSERT_TRUE(tx.try_send(11));
  // With 11 in the only slot, send(12) parks and is then cancelled, so taking 11 finds no sender
  // for refill to move in.
  auto s = rt.block_on([](Sender<int> tx, auto quick) -> asio::awaitable<std::size_t> {
    auto v = co_await (tx.send(12) || quick());
    co_return v.index();
  }(tx, quick));
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(rx.try_recv(), 11);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(tx.try_send(13));  // the cancelled sender holds no slot
  EXPECT_EQ(rx.try_recv(), 13);
}

TEST_F(ChannelTest, BlockingSendersFeedACoroutineReceiver) {
  constexpr int kThreads = 4, kEach = 500;
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(3);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([t, tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send_blocking({t, i}));
    });
  // The threads hold their own copies; this handle must go too, or the receive loop would never
  // end.
  tx.reset();
  struct Seen {
    std::map<int, int> next;
    int count = 0;
    bool in_order = true;
    bool on_runtime = true;
  };
  auto seen = rt.block_on([](Receiver<std::pair<int, int>> rx, Runtime* rt) -> asio::awaitable<Seen> {
    Seen s;
    while (auto v = co_await rx.recv()) {
      // Wake-ups come through our own executor, never inline on a producer thread.
      if (!rt->in_runtime_thread()) s.on_runtime = false;
      // A missing key reads as 0, so each thread's items must arrive as 0, 1, 2 and so on, however
      // the threads interleave.
      if (s.next[v->first] != v->second) s.in_order = false;
      s.next[v->first] = v->second + 1;
      ++s.count;
    }
    co_return s;
  }(std::move(rx), &rt));
  for (auto& p : producers) p.join();
  EXPECT_EQ(seen.count, kThreads * kEach);
  EXPECT_TRUE(seen.in_order);
  EXPECT_TRUE(seen.on_runtime);
}

TEST_F(ChannelTest, CoroutineSenderBlockingReceiver) {
  auto [tx, rx] = bounded_channel<int>(2);
  // The coroutine owns the one Sender. When its frame goes after sending 99, recv_blocking returns
  // nullopt and the loop below stops.
  rt.spawn([](Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) co_await tx.send(i);
  }(std::move(tx)));
  int expected = 0;
  while (auto v = rx.recv_blocking()) EXPECT_EQ(*v, expected++);
  EXPECT_EQ(expected, 100);
}

TEST_F(ChannelTest, BlockingReceiveWithTimeout) {
  auto [tx, rx] = bounded_channel<int>(2);
  bool timed_out = false;
  EXPECT_EQ(rx.recv_blocking_for(std::chrono::milliseconds(5), &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  tx.try_send(4);
  // The item is already queued, so there is no wait, and the call clears the timed_out left true
  // by the one before.
  EXPECT_EQ(rx.recv_blocking_for(std::chrono::milliseconds(5), &timed_out), 4);
  EXPECT_FALSE(timed_out);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tx.send_blocking(5);
  });
  EXPECT_EQ(rx.recv_blocking_for(std::chrono::seconds(30), &timed_out), 5);
  // The thread uses tx by reference, so it has to finish before the reset.
  late.join();
  tx.reset();
  EXPECT_EQ(rx.recv_blocking_for(std::chrono::seconds(30), &timed_out), std::nullopt);
  EXPECT_FALSE(timed_out);  // ended, not timed out
}

TEST(Channel, ParkedCoroutineKeepsAPlainIoContextRunning) {
  Watchdog dog;
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(1);
  std::optional<int> got;
  asio::co_spawn(
      ctx,
      [](Receiver<int> rx, std::optional<int>* got) -> asio::awaitable<void> { *got = co_await rx.recv(); }(
          std::move(rx), &got),
      asio::detached);
  // For these 10 ms only the parked receive is outstanding; if it did not count as work, run()
  // would return with got still empty.
  std::thread late([tx = std::move(tx)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tx.send_blocking(5);
  });
  ctx.run();  // returns only once the coroutine has finished
  late.join();
  EXPECT_EQ(got, 5);
}

TEST_F(ChannelTest, UnboundedNeverWaitsAndEmptyHandlesAreInert) {
  auto [tx, rx] = unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_TRUE(rt.block_on(tx.send(1000)));
  tx.reset();
  // 0 to 999 from try_send plus 1000 from send make 1001 items.
  EXPECT_EQ(rt.block_on(drain(std::move(rx))).size(), 1001u);
  Sender<int> none;
  EXPECT_FALSE(none.try_send(1));
  EXPECT_TRUE(none.is_closed());
  Receiver<int> empty;
  EXPECT_EQ(empty.recv_blocking(), std::nullopt);
}

}  // namespace
}  // namespace tarvell::async
