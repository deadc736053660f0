/*
 * Exercises the runtime and its blocking pool on real threads, with the test body as the outside
 * caller. Work enters through block_on, which hands back a result or rethrows, through spawn,
 * whose outcome shows in promises, channels or the log, or as jobs posted to a pool. Gates,
 * promises and polling force the interleavings under test. A Watchdog opens each test, so a lost
 * wakeup aborts the program instead of hanging it.
 */
#include "async/runtime.h"

#include "async/cancellation.h"
#include "async/channel.h"
#include "async/test_support.h"
#include "base/log.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>

namespace tarvell::async {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing_support::eventually;
using testing_support::Gate;
using testing_support::sleep_for;
using testing_support::Watchdog;

// Linux thread names hold at most 15 characters plus the terminator, so 32 bytes suffice; the pool
// name expected below, tarvell-blockin, is exactly 15 long.
std::string thread_name() {
  char buf[32] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Runtime, WorkersAreNamedAndCounted) {
  Watchdog dog;
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may answer 0 when it cannot tell; 0 gives 1 worker, 2 gives 2 and 16
  // gives 4.
  EXPECT_EQ(default_worker_count(), hw == 0 ? 1u : std::min(hw, 4u));
  Runtime rt(3);
  EXPECT_EQ(rt.worker_count(), 3u);
  EXPECT_FALSE(rt.in_runtime_thread());
  // The coroutine lambdas take what they need as parameters, which are copied into the coroutine
  // frame; captures would live in the closure, which a spawned task can outlive.
  auto [name, inside] = rt.block_on([](Runtime* r) -> asio::awaitable<std::pair<std::string, bool>> {
    co_return std::pair{thread_name(), r->in_runtime_thread()};
  }(&rt));
  EXPECT_EQ(name, "tarvell-rt");
  EXPECT_TRUE(inside);
  Runtime none(0);
  EXPECT_EQ(none.worker_count(), 1u);
}

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  Watchdog dog;
  Runtime rt(2);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> {
              co_await sleep_for(std::chrono::milliseconds(1));
              co_return 42;
            }()),
            42);
  rt.block_on([]() -> asio::awaitable<void> { co_return; }());
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<int> {
                 throw std::runtime_error("boom");
                 // Unreachable, but it makes the lambda a coroutine; without it the throw would
                 // happen while the argument is built, before block_on runs.
                 co_return 0;
               }()),
               std::runtime_error);
  // From a worker, block_on would wait on itself.
  bool refused = rt.block_on([](Runtime* r) -> asio::awaitable<bool> {
    try {
      r->block_on([]() -> asio::awaitable<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(&rt));
  EXPECT_TRUE(refused);
}

TEST(Runtime, SpawnedTasksRunAndFailuresAreLogged) {
  Watchdog dog;
  Runtime rt(2);
  std::promise<int> done;
  rt.spawn([](std::promise<int>* p) -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(1));
    p->set_value(7);
  }(&done));
  EXPECT_EQ(done.get_future().get(), 7);
  log::Capture cap;
  rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("task blew up");
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return cap.contains("task failed"); }));
  EXPECT_EQ(cap.find("task failed")[0].field("error")->value, "task blew up");
}

TEST(Runtime, ShutdownStopsCleanlyWithTasksStillWaiting) {
  Watchdog dog;
  CancellationToken token;  // outlives the runtime and is cancelled after it is gone
  auto [tx, rx] = bounded_channel<int>(1);
  {
    Runtime rt(2);
    std::promise<void> parked;
    rt.spawn([](CancellationToken t, std::promise<void>* p) -> asio::awaitable<void> {
      p->set_value();
      co_await t.cancelled();
    }(token, &parked));
    parked.get_future().wait();
    // The receiver moves into the task's frame, so destroying that frame drops it and the send
    // below fails instead of blocking.
    rt.spawn([](Receiver<int> r) -> asio::awaitable<void> { co_await r.recv(); }(std::move(rx)));
    // The promise is set before the co_await, so only the waiter count proves that the first task
    // has reached its suspension point.
    ASSERT_TRUE(eventually([&] { return token.waiter_count() == 1; }));
  }
  token.cancel();
  EXPECT_FALSE(tx.send_blocking(1));  // the receiving task was destroyed with the runtime
}

TEST(Runtime, BlockOnFailsWhenTheRuntimeShutsDown) {
  Watchdog dog;
  Runtime rt(1);
  CancellationToken never;
  // block_on occupies the test thread, so shutdown has to come from another one, and only after
  // the coroutine is parked.
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return never.waiter_count() == 1; }));
    rt.shutdown();
  });
  EXPECT_THROW(rt.block_on(never.cancelled()), std::runtime_error);
  stopper.join();
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }()), std::runtime_error);
  rt.shutdown();  // idempotent
}

TEST(SpawnBlocking, ValuesErrorsAndThreadNames) {
  Watchdog dog;
  Runtime rt(2);
  auto pool = rt.blocking_pool();
  auto value = rt.block_on(spawn_blocking(pool, [] { return thread_name(); }));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "tarvell-blockin");
  auto failed = rt.block_on(spawn_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what, "disk on fire");
  // An int has no what(), yet it must still arrive as an error value rather than escape from the
  // pool thread.
  auto unknown = rt.block_on(spawn_blocking(pool, [] { throw 5; }));
  ASSERT_FALSE(unknown.has_value());
  auto nothing = rt.block_on(spawn_blocking(pool, [] {}));
  EXPECT_TRUE(nothing.has_value());
  // Move-only jobs and results.
  auto owned = rt.block_on(spawn_blocking(pool, [p = std::make_unique<int>(9)]() mutable { return std::move(p); }));
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(**owned, 9);
}

TEST(SpawnBlocking, CancelledAwaiterEndsAtOnceWhileTheJobRunsOn) {
  Watchdog dog;
  Runtime rt(2);
  // Shared ownership, because the job outlives the coroutine that awaited it.
  auto release = std::make_shared<Gate>();
  auto finished = std::make_shared<Gate>();
  std::string loser;
  auto result = rt.block_on([](std::shared_ptr<BlockingPool> pool, std::shared_ptr<Gate> release,
                               std::shared_ptr<Gate> finished, std::string* loser) -> asio::awaitable<int> {
    auto job = [](std::shared_ptr<BlockingPool> pool, std::shared_ptr<Gate> release, std::shared_ptr<Gate> finished,
                  std::string* loser) -> asio::awaitable<int> {
      auto work = [release, finished] {
        release->wait();
        finished->open();
        return 1;
      };
      auto r = co_await spawn_blocking(pool, std::move(work));
      *loser = r ? "value" : r.error().what;
      co_return 0;
    };
    auto winner = []() -> asio::awaitable<int> {
      co_await sleep_for(std::chrono::milliseconds(5));
      co_return 2;
    };
    // The operator cancels the slower side but resumes only after both have ended, so loser is
    // written before block_on returns. Since release opens only later, a job() that waited for its
    // work would hang here.
    auto v = co_await (job(pool, release, finished, loser) || winner());
    // Index 1 is the second operand, winner(), giving 2; -1 would mean that the job came first.
    co_return v.index() == 1 ? std::get<1>(v) : -1;
  }(rt.blocking_pool(), release, finished, &loser));
  EXPECT_EQ(result, 2);
  EXPECT_EQ(loser, "cancelled");
  EXPECT_FALSE(finished->is_open());
  release->open();  // the detached job still completes
  finished->wait();
}

TEST(BlockingPool, GrowsWhenBusyAndRespectsItsCap) {
  Watchdog dog;
  // Three jobs that can only finish together need three threads.
  auto pool = BlockingPool::create(64);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i)
    pool->post([&] {
      std::unique_lock l(m);
      ++arrived;
      cv.notify_all();
      // Waiting releases the mutex but keeps the pool thread occupied; with two threads arrived
      // would stay at 2 and no job would finish.
      cv.wait(l, [&] { return arrived == 3; });
      ++done;
    });
  ASSERT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_GE(pool->thread_count(), 3u);

  auto capped = BlockingPool::create(2);
  std::atomic<int> running{0}, peak{0}, finished{0};
  for (int i = 0; i < 8; ++i)
    capped->post([&] {
      int now = ++running;
      int p = peak;
      // Raises peak to now without losing a larger value: with peak 1 and now 2 it stores 2, but
      // if another thread stored 2 first, the failed exchange reloads p as 2 and the loop ends.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++finished;
    });
  ASSERT_TRUE(eventually([&] { return finished == 8; }));
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(capped->thread_count(), 2u);
  pool->shutdown();
  capped->shutdown();
}

TEST(BlockingPool, IdleThreadsExit) {
  Watchdog dog;
  auto pool = BlockingPool::create(8, std::chrono::milliseconds(20));
  std::atomic<bool> ran{false};
  pool->post([&] { ran = true; });
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  // Reaching zero first means the next post has to start a new thread.
  EXPECT_TRUE(eventually([&] { return pool->thread_count() == 0; }));
  pool->post([&] { ran = false; });  // and grows again
  EXPECT_TRUE(eventually([&] { return !ran.load(); }));
}

TEST(BlockingPool, JobsAbandonedAtShutdownReportCancelled) {
  Watchdog dog;
  Runtime rt(2);
  auto pool = BlockingPool::create(1);
  auto release = std::make_shared<Gate>();
  auto started = std::make_shared<Gate>();
  pool->post([release, started] {
    started->open();
    release->wait();
  });
  started->wait();
  std::promise<std::string> queued_result;
  std::promise<void> about_to_queue;
  rt.spawn([](std::shared_ptr<BlockingPool> pool, std::promise<std::string>* out,
              std::promise<void>* posted) -> asio::awaitable<void> {
    posted->set_value();
    auto one = [] { return 1; };
    auto r = co_await spawn_blocking(pool, std::move(one));
    out->set_value(r ? "value" : r.error().what);
  }(pool, &queued_result, &about_to_queue));
  // The promise is set just before spawn_blocking, so shutdown may come before or after the job is
  // queued; both orders must report cancelled.
  about_to_queue.get_future().wait();
  // Must return while the first job is still blocked, as release opens only at the end.
  pool->shutdown();
  EXPECT_EQ(queued_result.get_future().get(), "cancelled");
  auto late = rt.block_on(spawn_blocking(pool, [] { return 1; }));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().what, "cancelled");
  release->open();
}

}  // namespace
}  // namespace tarvell::async
