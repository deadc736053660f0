/*
 * Carries results from blocking jobs back to coroutines, and from coroutines to blocked threads.
 * spawn_blocking() shares a Waiter with a BlockingJob, which delivers a value, an error or, if
 * dropped unrun, "cancelled". block_on() shares a BlockState with run_block(), and the first of a
 * result, an exception or Runtime::shutdown() settles it.
 */
#pragma once
// Template implementation of async/runtime.h; included from there.
#include "async/waiter.h"

#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

namespace tarvell::async {
namespace detail {

template <class F, class Out>
struct BlockingJob {
  BlockingJob(F fn, std::shared_ptr<Waiter<Out>> waiter) : f(std::move(fn)), w(std::move(waiter)) {}
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  // Never ran: the pool dropped it (shutdown).
  ~BlockingJob() {
    if (!ran) deliver(Out(std::unexpect, JoinError{"cancelled"}));
  }

  void deliver(Out out) {
    if (w->claim()) {  // false once the awaiter was cancelled or its context is gone
      w->value.emplace(std::move(out));
      w->finish();
    }
  }

  void run() {
    // Set before the call, so the destructor doesn't deliver a second time, whatever `f` does.
    ran = true;
    try {
      if constexpr (std::is_void_v<typename Out::value_type>) {
        std::invoke(std::move(f));
        deliver(Out());
      } else {
        deliver(Out(std::invoke(std::move(f))));
      }
    } catch (const std::exception& e) {
      deliver(Out(std::unexpect, JoinError{e.what()}));
    } catch (...) {
      deliver(Out(std::unexpect, JoinError{"unknown exception"}));
    }
  }

  F f;
  std::shared_ptr<Waiter<Out>> w;
  bool ran = false;
};

struct BlockBase {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  void fail(std::exception_ptr e) {
    {
      std::lock_guard l(m);
      // The first outcome wins: a task's late exception can't replace the shutdown error, nor the
      // reverse.
      if (done) return;
      done = true;
      error = std::move(e);
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    // The predicate covers a task that finished before this wait began, whose notification is
    // already gone.
    cv.wait(l, [&] { return done; });
    if (error) std::rethrow_exception(error);
  }
};

template <class T>
struct BlockState : BlockBase {
  std::optional<T> value;
  void set(T v) {
    {
      std::lock_guard l(m);
      if (done) return;
      done = true;
      value.emplace(std::move(v));
    }
    cv.notify_all();
  }
  T get() {
    wait();
    return std::move(*value);
  }
};

template <>
struct BlockState<void> : BlockBase {
  void set() {
    {
      std::lock_guard l(m);
      if (done) return;
      done = true;
    }
    cv.notify_all();
  }
  void get() { wait(); }
};

template <class T>
asio::awaitable<void> run_block(asio::awaitable<T> task, std::shared_ptr<BlockState<T>> st) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->set();
    } else {
      st->set(co_await std::move(task));
    }
  } catch (...) {
    // Everything is caught here, so the error reaches the caller of block_on() and not the log in
    // log_task_failure.
    st->fail(std::current_exception());
  }
}

}  // namespace detail

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, JoinError>>
spawn_blocking(std::shared_ptr<BlockingPool> pool, F f) {
  using Out = std::expected<std::invoke_result_t<F>, JoinError>;
  auto w = std::make_shared<detail::Waiter<Out>>();
  {
    // std::function needs a copyable callable and BlockingJob isn't one, hence the shared_ptr.
    // This local reference has to go before the co_await: if it stayed in the coroutine frame, a
    // job dropped by the pool would not be destroyed and the awaiter would wait on.
    auto job = std::make_shared<detail::BlockingJob<F, Out>>(std::move(f), w);
    pool->post([job] { job->run(); });
  }
  bool cancelled = false;
  try {
    co_await detail::wait(w);
  } catch (const std::system_error&) {
    cancelled = true;  // the job runs on, detached; its result is dropped
  }
  if (cancelled) co_return Out(std::unexpect, JoinError{"cancelled"});
  co_return std::move(*w->value);
}

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  auto st = std::make_shared<detail::BlockState<T>>();
  start_block(detail::run_block<T>(std::move(task), st), st);
  return st->get();
}

}  // namespace tarvell::async
