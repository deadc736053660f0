/*
 * Runs coroutines on an io_context served by worker threads, and blocking jobs on a pool that
 * grows on demand. spawn() and start_block() put each task on its own strand; start_block() also
 * records the caller's wait state so that shutdown() can fail it. Pool jobs pass through one queue
 * under lock_, and pool threads leave by idling out or at shutdown. Runtime::shutdown() keeps a
 * fixed order: refuse new blocks, stop and join the workers, release blocked callers, then drain
 * the pool.
 */
#include "async/runtime.h"

#include "base/free_memory.h"
#include "base/log.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tarvell::async {

namespace {
constexpr std::string_view kTarget = "tarvell_async::runtime";

thread_local const void* current_runtime = nullptr;
thread_local const BlockingPool* current_pool = nullptr;

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kTarget, "task failed", {{"error", ex.what()}});
  } catch (...) {
    log::error(kTarget, "task failed", {{"error", "unknown exception"}});
  }
}
}  // namespace

// ---- BlockingPool

std::shared_ptr<BlockingPool> BlockingPool::create(std::size_t max_threads, std::chrono::milliseconds idle_timeout) {
  // The constructor is private, so std::make_shared can't be used; post() needs shared ownership
  // for shared_from_this(). A cap of 0 is raised to 1, or no thread would ever start and jobs
  // would stay queued.
  return std::shared_ptr<BlockingPool>(new BlockingPool(std::max<std::size_t>(max_threads, 1), idle_timeout));
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock l(lock_);
  if (shut_) {
    l.unlock();
    job = nullptr;  // destroyed outside the lock: its destructor may report "cancelled"
    return;
  }
  jobs_.push_back(std::move(job));
  // The poster, not the woken thread, takes the sleeper off idle_, so a second post sees the true
  // count even before that thread runs. With one idle thread, the first post wakes it and the
  // second starts a new thread if the cap allows.
  if (idle_ > 0) {
    --idle_;
    ++wakeups_;
    cv_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    // Each thread keeps the pool alive while it runs.
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  }
  // else: every thread is busy and the cap is reached; the job waits its turn.
}

void BlockingPool::work() {
  name_thread("tarvell-blockin");
  current_pool = this;
  std::unique_lock l(lock_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      l.unlock();
      job();
      // The job's captures are destroyed without the lock, since their destructors may run other
      // code, and while running_ still counts the job, so shutdown_and_wait() waits for them too.
      job = nullptr;
      l.lock();
      if (--running_ == 0) drained_.notify_all();
      continue;
    }
    if (shut_) break;
    ++idle_;
    constexpr auto quiet = base::kQuietBeforeRelease;
    bool woken = cv_.wait_for(l, std::min(idle_timeout_, quiet), [&] { return wakeups_ > 0 || shut_; });
    if (!woken && idle_timeout_ > quiet) {
      // The lock is dropped while memory is released, though this thread still counts as idle. A
      // post() in that gap raises wakeups_, and the next wait_for tests its predicate before
      // sleeping, so the wake-up isn't lost.
      l.unlock();
      base::release_free_memory();
      l.lock();
      woken = cv_.wait_for(l, idle_timeout_ - quiet, [&] { return wakeups_ > 0 || shut_; });
    }
    if (woken && wakeups_ > 0) {
      --wakeups_;
      continue;
    }
    --idle_;
    if (shut_) break;
    if (jobs_.empty()) break;  // idle for too long
  }
  --threads_;
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(lock_);
    shut_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  dropped.clear();
}

void BlockingPool::shutdown_and_wait() {
  shutdown();
  // A pool job that calls this is itself counted in running_, so one running job is allowed for;
  // otherwise it would wait for itself forever.
  const std::size_t own = current_pool == this ? 1 : 0;
  std::unique_lock l(lock_);
  drained_.wait(l, [&] { return running_ <= own; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard l(lock_);
  return threads_;
}

// ---- Runtime

std::size_t default_worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  return std::min<std::size_t>(n, 4);
}

struct Runtime::Impl {
  asio::io_context io;
  std::shared_ptr<BlockingPool> pool = BlockingPool::create();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::mutex lock;
  bool shut = false;
  std::vector<std::weak_ptr<detail::BlockBase>> blocks;
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
  workers = std::max<std::size_t>(workers, 1);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->threads.emplace_back([this] {
      name_thread("tarvell-rt");
      current_runtime = this;
      for (;;) {
        try {
          // An exception from a handler leaves run() but doesn't stop the context, so the loop
          // enters it again; a normal return ends the worker.
          impl_->io.run();
          break;
        } catch (const std::exception& e) {
          log::error(kTarget, "handler failed", {{"error", e.what()}});
        } catch (...) {
          log::error(kTarget, "handler failed", {{"error", "unknown exception"}});
        }
      }
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return asio::make_strand(impl_->io); }

asio::io_context& Runtime::context() { return impl_->io; }

const std::shared_ptr<BlockingPool>& Runtime::blocking_pool() const { return impl_->pool; }

std::size_t Runtime::worker_count() const { return impl_->threads.size(); }

bool Runtime::in_runtime_thread() const { return current_runtime == this; }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(impl_->io), std::move(task), log_task_failure);
}

void Runtime::start_block(asio::awaitable<void> task, std::shared_ptr<detail::BlockBase> state) {
  if (in_runtime_thread()) throw std::logic_error("block_on called on a runtime thread");
  {
    std::lock_guard l(impl_->lock);
    if (impl_->shut) throw std::runtime_error("runtime is shut down");
    std::erase_if(impl_->blocks, [](const auto& w) { return w.expired(); });
    // Registered before the task starts, and under the same lock as the check of `shut`:
    // shutdown() either finds this entry and fails it or makes this call throw, so it can't leave
    // the caller blocked.
    impl_->blocks.push_back(state);
  }
  asio::co_spawn(asio::make_strand(impl_->io), std::move(task), log_task_failure);
}

void Runtime::shutdown() {
  std::vector<std::weak_ptr<detail::BlockBase>> blocks;
  {
    std::lock_guard l(impl_->lock);
    if (impl_->shut) return;
    impl_->shut = true;
    blocks.swap(impl_->blocks);
  }
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();  // shut down from one of our own tasks
    else if (t.joinable()) t.join();
  }
  // Blocked callers are let go before the pool is drained: a blocking job
  // may itself be waiting in block_on.
  for (auto& w : blocks)
    if (auto b = w.lock()) b->fail(std::make_exception_ptr(std::runtime_error("runtime is shut down")));
  impl_->pool->shutdown_and_wait();
}

}  // namespace tarvell::async
