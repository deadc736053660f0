/*
 * Checks AsyncMutex and AsyncRwLock with coroutines on a four-worker runtime and with plain
 * threads: exclusion, queue order, cancelled waiters and guard moves. Where order matters, a test
 * holds the lock, starts a waiter and polls queued() until it is parked before taking the next
 * step. Tasks started with spawn() are detached, so they report their end through an atomic
 * counter. They reach locks and counters on the test's stack by pointer, so a test has to see them
 * finish before it returns.
 */
#include "async/mutex.h"

#include "async/cancellation.h"
#include "async/runtime.h"
#include "async/test_support.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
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
using testing_support::Watchdog;

// A list that coroutines and threads append to.
struct Journal {
  std::mutex m;
  std::vector<std::string> entries;
  void add(std::string s) {
    std::lock_guard l(m);
    entries.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return entries;
  }
};

// Suspends the caller and requeues it on its own executor, so other handlers get a turn and the
// caller may resume on a different worker thread.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class LockTest : public testing::Test {
 protected:
  Watchdog dog;
  Runtime rt{4};
};

TEST_F(LockTest, MutexExcludesCoroutinesAndThreads) {
  AsyncMutex mutex;
  int counter = 0;          // guarded by `mutex` only
  std::atomic<int> inside{0}, overlaps{0};
  std::atomic<int> finished{0};
  // The coroutine takes its data as pointer parameters, which are copied into its frame. Captures
  // would live in the lambda object, a temporary that is gone while the coroutine still runs.
  for (int c = 0; c < 6; ++c)
    rt.spawn([](AsyncMutex* m, int* counter, std::atomic<int>* inside, std::atomic<int>* overlaps,
                std::atomic<int>* finished) -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        auto g = co_await m->lock();
        if (++*inside != 1) ++*overlaps;
        // The read and the write sit on either side of a suspension, so a second holder would make
        // an increment disappear: two holders that both read 5 would both write 6.
        int v = *counter;
        co_await yield_once();  // hold it across a suspension
        *counter = v + 1;
        --*inside;
      }
      ++*finished;
    }(&mutex, &counter, &inside, &overlaps, &finished));
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto g = mutex.lock_blocking();
        if (++inside != 1) ++overlaps;
        ++counter;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return finished == 6; }));
  // Taking the mutex once more orders this read after the last increment. The total is 6
  // coroutines * 100 plus 2 threads * 100 = 800.
  auto g = mutex.lock_blocking();
  EXPECT_EQ(counter, 800);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(LockTest, MutexWaitersAreServedInOrder) {
  AsyncMutex mutex;
  Journal journal;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    rt.spawn([](AsyncMutex* m, Journal* j, int i, std::atomic<int>* done) -> asio::awaitable<void> {
      auto g = co_await m->lock();
      j->add(std::to_string(i));
      ++*done;
    }(&mutex, &journal, i, &done));
    // With four workers, tasks spawned together could reach lock() in any order. Waiting until
    // queued() is i + 1 fixes waiter i's place before the next one starts.
    ASSERT_TRUE(eventually([&] { return mutex.queued() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  ASSERT_TRUE(eventually([&] { return done == 4; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"0", "1", "2", "3"}));
  // The last waiter counts itself before its guard goes, so the lock comes free a moment later.
  EXPECT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
}

TEST_F(LockTest, CancelledMutexWaiterLeavesAndNeverGetsTheLock) {
  AsyncMutex mutex;
  auto held = std::make_optional(mutex.lock_blocking());
  CancellationToken token;
  auto race = std::async(std::launch::async, [&] {
    return rt.block_on([](AsyncMutex* m, CancellationToken t) -> asio::awaitable<std::size_t> {
      // Index 0 means the token's branch finished first. `||` then cancels lock() and waits for
      // that branch to end as well, so the waiter has left the queue by the time block_on returns.
      auto r = co_await (t.cancelled() || m->lock());
      co_return r.index();
    }(&mutex, token));
  });
  ASSERT_TRUE(eventually([&] { return mutex.queued() == 1; }));
  token.cancel();
  EXPECT_EQ(race.get(), 0u);
  EXPECT_EQ(mutex.queued(), 0u);
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());  // nobody took it on the cancelled waiter's behalf
}

TEST_F(LockTest, GuardsMoveAndUnlock) {
  AsyncMutex mutex;
  auto g1 = mutex.lock_blocking();
  AsyncMutex::Guard g2 = std::move(g1);
  EXPECT_FALSE(g1.owns_lock());
  EXPECT_TRUE(g2.owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  g2.unlock();
  auto g3 = mutex.try_lock();
  ASSERT_TRUE(g3);
  AsyncMutex other;
  auto g4 = other.lock_blocking();
  g4 = std::move(*g3);  // releases `other`, keeps `mutex`
  EXPECT_TRUE(other.try_lock().has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  AsyncRwLock rw;
  auto r1 = rw.read_blocking();
  auto r2 = std::move(r1);
  EXPECT_FALSE(rw.try_write());
  r2.unlock();
  auto w = rw.try_write();
  ASSERT_TRUE(w);
  auto w2 = std::move(*w);
  EXPECT_FALSE(rw.try_read());
}

TEST_F(LockTest, ReadersShareAndWritersExclude) {
  AsyncRwLock lock;
  auto a = lock.read_blocking();
  // A coroutine on a worker obtains this guard and the test thread releases it later: a guard
  // isn't bound to the thread that took the lock.
  auto b = rt.block_on(lock.read());  // a second reader gets in at once
  EXPECT_FALSE(lock.try_write());
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    auto w = lock.write_blocking();
    wrote = true;
  });
  ASSERT_TRUE(eventually([&] { return lock.queued() == 1; }));
  { auto gone = std::move(a); }
  EXPECT_FALSE(wrote.load());  // one reader still holds it
  { auto gone = std::move(b); }
  writer.join();
  EXPECT_TRUE(wrote.load());
}

TEST_F(LockTest, RwLockIsFirstInFirstOut) {
  AsyncRwLock lock;
  Journal journal;
  auto first = std::make_optional(lock.read_blocking());
  std::atomic<int> done{0};
  auto writer = [](AsyncRwLock* l, Journal* j, std::atomic<int>* done) -> asio::awaitable<void> {
    auto g = co_await l->write();
    j->add("writer");
    // Gives the reader a chance to slip in while the write lock is held; its name would then land
    // between the two writer entries.
    co_await yield_once();
    j->add("writer done");
    ++*done;
  };
  auto reader = [](AsyncRwLock* l, Journal* j, std::string name, std::atomic<int>* done) -> asio::awaitable<void> {
    auto g = co_await l->read();
    j->add(name);
    ++*done;
  };
  rt.spawn(writer(&lock, &journal, &done));
  ASSERT_TRUE(eventually([&] { return lock.queued() == 1; }));
  // A reader that comes after a waiting writer waits too, although only readers hold the lock.
  rt.spawn(reader(&lock, &journal, "late reader", &done));
  ASSERT_TRUE(eventually([&] { return lock.queued() == 2; }));
  EXPECT_FALSE(lock.try_read());
  EXPECT_TRUE(journal.get().empty());
  first.reset();
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"writer", "writer done", "late reader"}));
}

TEST_F(LockTest, CancelledWriterAtTheFrontLetsReadersIn) {
  AsyncRwLock lock;
  auto held = std::make_optional(lock.read_blocking());
  CancellationToken token;
  auto race = std::async(std::launch::async, [&] {
    return rt.block_on([](AsyncRwLock* l, CancellationToken t) -> asio::awaitable<std::size_t> {
      auto r = co_await (t.cancelled() || l->write());
      co_return r.index();
    }(&lock, token));
  });
  ASSERT_TRUE(eventually([&] { return lock.queued() == 1; }));
  std::atomic<bool> read{false};
  std::thread late([&] {
    auto g = lock.read_blocking();
    read = true;
  });
  ASSERT_TRUE(eventually([&] { return lock.queued() == 2; }));
  // Only the writer at the front keeps the late reader waiting, since the lock is held for
  // reading. Its departure has to wake the readers behind it, or late.join() would hang.
  token.cancel();
  EXPECT_EQ(race.get(), 0u);
  late.join();  // got in while the first reader still holds the lock
  EXPECT_TRUE(read.load());
  EXPECT_EQ(lock.queued(), 0u);
  held.reset();
  EXPECT_TRUE(lock.try_write().has_value());  // the cancelled writer never got it
}

}  // namespace
}  // namespace tarvell::async
