#pragma once
// The async runtime: an io_context run by min(online CPUs, 4) worker threads
// named "tarvell-rt" (1 when the count is unknown), and an elastic blocking pool.
//
// g++ 12 coroutine bug, read this before writing a coroutine: a lambda
// closure or a brace-initialised aggregate temporary that appears inside an
// expression containing co_await is destroyed twice (heap-use-after-free
// under ASan). `co_await spawn_blocking(pool, [x] { ... })` and
// `co_await take(Agg{...})` are both broken. Bind such values, or the whole
// awaitable, to a named local first:
//   auto job = [x] { ... };
//   auto r = co_await spawn_blocking(pool, std::move(job));
// Prvalues of non-aggregate classes (std::string, std::make_shared<...>(...))
// are fine.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace tarvell::async {

// Why a blocking job gave no value: its exception's text, or "cancelled"
// (the awaiter was cancelled, or the pool shut down before it ran).
struct JoinError {
  std::string what;
};

// Grows a thread whenever every thread is busy (up to `max_threads`); idle
// threads exit after a while. A job's exception becomes a JoinError.
// Threads are named "tarvell-blockin" (the OS keeps 15 bytes of a name).
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  static std::shared_ptr<BlockingPool> create(std::size_t max_threads = 64,
                                              std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  // A job still queued at shutdown, or posted after it, is destroyed
  // without running (spawn_blocking's awaiter then gets "cancelled").
  void post(std::function<void()> job);
  void shutdown();   // abandons queued jobs, joins nothing that still runs
  // shutdown, then waits (without a limit) until the jobs that were already
  // running have returned; a job calling it from the pool is not waited for.
  void shutdown_and_wait();
  std::size_t thread_count() const;

 private:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
  void work();

  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;     // threads waiting for a job that nobody has woken yet
  std::size_t wakeups_ = 0;  // wake-ups handed out and not yet taken
  std::size_t running_ = 0;  // jobs being run right now
  std::condition_variable drained_;
  bool shut_ = false;
};

// Runs `f` on `pool` and awaits its value. When the awaiter is cancelled it
// completes at once with JoinError{"cancelled"}; the job keeps running,
// detached, and its result is dropped.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, JoinError>>
spawn_blocking(std::shared_ptr<BlockingPool> pool, F f);

std::size_t default_worker_count();

namespace detail { struct BlockBase; }

class Runtime {
 public:
  explicit Runtime(std::size_t workers = default_worker_count());
  ~Runtime();   // stops the workers and the blocking pool
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand of the runtime's io_context: what runs on it runs one step
  // at a time (so `||` branches and cancellation never race); call again
  // for work that should run in parallel.
  asio::any_io_executor executor();
  asio::io_context& context();
  const std::shared_ptr<BlockingPool>& blocking_pool() const;
  std::size_t worker_count() const;
  // True on one of this runtime's worker threads.
  bool in_runtime_thread() const;

  // Starts a detached task on a strand of its own, so that the branches of a
  // `||` inside it never run at the same time. An exception that ends it is
  // logged at error level.
  void spawn(asio::awaitable<void> task);
  // Runs the task on the runtime (on a strand of its own) and blocks the
  // calling (non-runtime) thread until it ends; rethrows its exception.
  // Throws std::logic_error on a runtime thread, and std::runtime_error when
  // the runtime is (or, while waiting, gets) shut down.
  template <class T> T block_on(asio::awaitable<T> task);

  // Stops the workers and shuts the blocking pool down; tasks still pending
  // never resume and are destroyed with the runtime, blocking jobs still
  // queued are dropped, and those already running are waited for (a file
  // write in progress is never cut off). Idempotent.
  void shutdown();

 private:
  void start_block(asio::awaitable<void> task, std::shared_ptr<detail::BlockBase> state);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvell::async

#include "async/runtime_impl.h"
