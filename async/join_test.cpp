/*
 * Checks that a joined task reports how it finished, that its end wakes a waiter early, and that a
 * runtime's shutdown waits for a blocking job in progress.
 */
#include "async/join.h"

#include "async/channel.h"
#include "async/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tarvell::async {
namespace {

using testing_support::Gate;
using testing_support::Watchdog;

asio::awaitable<void> ends() { co_return; }
asio::awaitable<void> throws_standard() {
  throw std::runtime_error("index write failed");
  // Unreachable, but it makes this function a coroutine; without it the exception would leave the
  // call itself and never reach the spawned task.
  co_return;
}
asio::awaitable<void> throws_other() {
  throw 42;
  co_return;
}
asio::awaitable<void> waits(std::shared_ptr<Receiver<int>> rx) { (void)co_await rx->recv(); }

TEST(JoinHandle, ReportsEndedFailedOrStillRunning) {
  Watchdog dog;
  Runtime rt(2);
  // tx stays alive and sends nothing, so the row that waits on this channel is still parked when
  // its limits run out.
  auto [tx, rx] = unbounded_channel<int>();
  auto held = std::make_shared<Receiver<int>>(std::move(rx));
  struct Row {
    const char* name;
    asio::awaitable<void> (*make)(std::shared_ptr<Receiver<int>>);
    JoinOutcome want;
  };
  const Row rows[] = {
      {"ends", [](std::shared_ptr<Receiver<int>>) { return ends(); }, JoinOutcome::ended()},
      {"standard exception", [](std::shared_ptr<Receiver<int>>) { return throws_standard(); },
       JoinOutcome::failed("index write failed")},
      {"other payload", [](std::shared_ptr<Receiver<int>>) { return throws_other(); },
       JoinOutcome::failed("unknown exception")},
      {"still waiting", waits, JoinOutcome::running()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JoinHandle h = spawn_joinable(rt, row.make(held));
    // The last row uses up the full 50 ms; the others return as soon as their task is over.
    EXPECT_EQ(rt.block_on(h.wait_for(std::chrono::milliseconds(50))), row.want);
    // Asked again, and without waiting, the answer is the same.
    EXPECT_EQ(rt.block_on(h.wait_for(std::chrono::milliseconds(1))), row.want);
    EXPECT_EQ(h.poll(), row.want);
  }
}

TEST(JoinHandle, ALongWaitEndsWhenTheTaskDoes) {
  Watchdog dog;
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  JoinHandle h = spawn_joinable(rt, waits(std::make_shared<Receiver<int>>(std::move(rx))));
  // Whether the send comes before or after the task parks, recv gets the 1 and the task ends.
  std::thread later([tx = std::move(tx)]() mutable {
    tx.send_blocking(1);
  });
  // An hour's limit: only the task's end can bring this back before the watchdog.
  EXPECT_EQ(rt.block_on(h.wait_for(std::chrono::hours(1))), JoinOutcome::ended());
  later.join();
}

TEST(Runtime, ShutdownWaitsForBlockingJobsAlreadyRunning) {
  Watchdog dog;
  Runtime rt(2);
  auto started = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  std::atomic<bool> finished{false};
  rt.blocking_pool()->post([&, started, release] {
    started->open();
    release->wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a write still in progress
    finished = true;
  });
  // The test concerns a job already running, so the shutdown must not start before this.
  started->wait();
  // Let the job go on only once the shutdown has begun (block_on refuses from then on).
  std::thread opener([&rt, release] {
    // A block_on that succeeds means the shutdown has not begun; the first runtime_error ends the
    // loop and opens the gate the job waits on.
    for (;;) {
      try {
        rt.block_on(ends());
      } catch (const std::runtime_error&) {
        break;
      }
    }
    release->open();
  });
  rt.shutdown();
  // The job sleeps 20 ms after its release, so a shutdown that did not wait for it would most
  // likely find false here.
  EXPECT_TRUE(finished.load());
  opener.join();
  // Posted after the shutdown: dropped, not run.
  std::atomic<bool> ran{false};
  rt.blocking_pool()->post([&] { ran = true; });
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace tarvell::async
