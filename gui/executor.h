#pragma once
// The UI thread's executor, its clock, a small background pool and the
// coroutine task type that UI code spawns.
//
// Tasks resume only on the UI thread. A task is owned by its TaskHandle:
// dropping the handle cancels the task, which destroys its coroutine frame at
// once when it is suspended on one of this layer's awaiters (completions that
// arrive later find the task gone and drop their value).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvell::gui {

using Duration = std::chrono::nanoseconds;
// Time since the clock's own epoch.
using Instant = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  Instant now() const override;
};

// Time moves only when a test says so.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = std::chrono::seconds(1000)) : now_(start.count()) {}
  Instant now() const override { return Instant(now_.load()); }
  void advance(Duration d) { now_ += d.count(); }

 private:
  std::atomic<int64_t> now_;
};

// The thread-safe front of the executor: anyone may post to it, also after
// the executor is gone (the work is then dropped).
class Inbox {
 public:
  void post(std::function<void()> fn);
  std::deque<std::function<void()>> take();
  bool wait(std::chrono::milliseconds timeout);  // until something is posted
  void set_waker(std::function<void()> waker);
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> waker_;
  bool closed_ = false;
};

class UiExecutor {
 public:
  using TimerId = uint64_t;

  explicit UiExecutor(std::shared_ptr<Clock> clock);
  ~UiExecutor();
  UiExecutor(const UiExecutor&) = delete;
  UiExecutor& operator=(const UiExecutor&) = delete;

  const Clock& clock() const { return *clock_; }
  Instant now() const { return clock_->now(); }
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

  // Thread-safe.
  void post(std::function<void()> fn) { inbox_->post(std::move(fn)); }
  // UI thread only.
  TimerId schedule_at(Instant deadline, std::function<void()> fn);
  TimerId schedule_after(Duration d, std::function<void()> fn) { return schedule_at(now() + d, std::move(fn)); }
  void cancel_timer(TimerId id);
  std::optional<Instant> next_deadline() const;
  size_t pending_timers() const { return timers_.size(); }

  // Runs posted work and due timers until nothing is ready; the count of jobs run.
  size_t run_ready();
  // Blocks (up to `timeout`) until `pred` holds, running work as it arrives.
  // For tests that wait on another thread's result.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  // The host's hook: called (from any thread) when work was posted, and on
  // the UI thread with the new nearest deadline whenever it changes.
  void set_drivers(std::function<void()> wake, std::function<void(std::optional<Instant>)> arm);

  // Registry of live tasks, so the executor can cancel what is left at exit.
  struct TaskState;
  void track(const std::shared_ptr<TaskState>& st);

 private:
  struct Timer {
    Instant at;
    TimerId id;
    std::function<void()> fn;
  };
  void rearm();

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Inbox> inbox_;
  std::vector<Timer> timers_;  // kept sorted by (at, id)
  TimerId next_id_ = 1;
  std::function<void(std::optional<Instant>)> arm_;
  std::optional<Instant> armed_;
  std::vector<std::weak_ptr<TaskState>> tasks_;
};

// Two worker threads for jobs that must not block the UI thread. A job that
// throws is logged with its name and its result dropped; the app goes on.
class BackgroundExecutor {
 public:
  explicit BackgroundExecutor(size_t threads = 2);
  ~BackgroundExecutor();
  void post(std::function<void()> job, std::string name = "background job");

 private:
  struct Job {
    std::function<void()> run;
    std::string name;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// Tasks

struct UiExecutor::TaskState : std::enable_shared_from_this<TaskState> {
  UiExecutor* ex = nullptr;
  std::coroutine_handle<> root;
  std::shared_ptr<void> keep;  // the callable whose frame this is, kept while the task lives
  std::shared_ptr<TaskState> self;  // set while detached
  bool cancelled = false;
  bool running = false;
  bool done = false;
  bool alive() const { return !cancelled && !done && root; }
  // Resumes `h` (a frame of this task) and destroys the task afterwards if it
  // was cancelled meanwhile.
  void resume(std::coroutine_handle<> h);
  void cancel();
  void destroy_frame();
};
using TaskState = UiExecutor::TaskState;

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::shared_ptr<TaskState> state;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }
};

struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    auto& p = h.promise();
    if (p.continuation) return p.continuation;
    // A root frame: the task ends here.
    auto st = p.state;
    if (p.error) std::rethrow_exception(p.error);  // a bug in UI code: fail loudly
    st->done = true;
    st->root = {};
    h.destroy();
    st->keep.reset();
    st->self.reset();
    return std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  FinalAwaiter final_suspend() noexcept { return {}; }
  template <class U>
  void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  FinalAwaiter final_suspend() noexcept { return {}; }
  void return_void() {}
};

}  // namespace detail

template <class T>
class Task {
 public:
  using promise_type = detail::Promise<T>;
  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() { reset(); }

  // Awaiting a task runs it as part of the awaiting task.
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
    h_.promise().state = parent.promise().state;
    h_.promise().continuation = parent;
    return h_;
  }
  T await_resume() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

  std::coroutine_handle<promise_type> release() { return std::exchange(h_, {}); }

 private:
  void reset() {
    if (h_) h_.destroy();
    h_ = {};
  }
  std::coroutine_handle<promise_type> h_;
};

template <class T>
Task<T> detail::Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> detail::Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// Owns a spawned task; dropping it cancels the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskState> st) : st_(std::move(st)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      cancel();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~TaskHandle() { cancel(); }
  // Lets the task run on without a handle.
  void detach() {
    if (st_ && st_->alive()) st_->self = st_;
    st_.reset();
  }
  void cancel() {
    if (st_) st_->cancel();
    st_.reset();
  }
  bool valid() const { return st_ != nullptr; }
  bool finished() const { return !st_ || st_->done || st_->cancelled; }

 private:
  std::shared_ptr<TaskState> st_;
};

// Starts `task` on the next turn of `ex`. `keep` is held as long as the task lives.
TaskHandle spawn_task(UiExecutor& ex, Task<void> task, std::shared_ptr<void> keep = nullptr);

// Calls `f(args...)` (a coroutine returning Task<void>) and spawns it; the
// callable is kept alive with the task, so a capturing lambda is safe.
template <class F, class... Args>
TaskHandle spawn(UiExecutor& ex, F f, Args&&... args) {
  auto keep = std::make_shared<F>(std::move(f));
  Task<void> t = (*keep)(std::forward<Args>(args)...);
  return spawn_task(ex, std::move(t), keep);
}

namespace detail {
template <class P>
std::shared_ptr<TaskState> state_of(std::coroutine_handle<P> h) {
  return h.promise().state;
}
}  // namespace detail

// co_await timer(d): resumes after `d` on the executor's clock.
struct TimerAwaiter {
  Duration d;
  UiExecutor* ex = nullptr;
  UiExecutor::TimerId id = 0;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto st = detail::state_of(h);
    ex = st->ex;
    id = ex->schedule_after(d, [st, h, this] {
      id = 0;
      if (st->alive()) st->resume(h);
    });
  }
  void await_resume() noexcept {}
  ~TimerAwaiter() {
    if (id && ex) ex->cancel_timer(id);
  }
};
inline TimerAwaiter timer(Duration d) { return TimerAwaiter{d}; }

// co_await background(pool, f): runs f on the pool, resumes on the UI thread with its value.
template <class F>
struct BackgroundAwaiter {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  BackgroundExecutor* pool;
  F f;
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto st = detail::state_of(h);
    auto inbox = st->ex->inbox();
    pool->post([fn = std::move(f), slot = slot, st, h, inbox]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        slot->emplace(fn());
      }
      inbox->post([st, h] {
        if (st->alive()) st->resume(h);
      });
    });
  }
  R await_resume() {
    if constexpr (!std::is_void_v<R>) return std::move(**slot);
  }
};
template <class F>
BackgroundAwaiter<F> background(BackgroundExecutor& pool, F f) {
  return BackgroundAwaiter<F>{&pool, std::move(f)};
}

// co_await on_runtime(ex, aw): runs the Asio awaitable on the runtime and
// resumes on the UI thread with its value (its exception is rethrown here).
// Cancelling the UI task sends a cancellation to the Asio operation.
template <class R>
struct RuntimeAwaiter {
  struct Shared {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
    asio::cancellation_signal signal;
    bool finished = false;  // touched only on the strand
  };
  RuntimeAwaiter(asio::strand<asio::any_io_executor> s, asio::awaitable<R> a) : strand(std::move(s)) {
    aw.emplace(std::move(a));
  }
  RuntimeAwaiter(const RuntimeAwaiter&) = delete;
  RuntimeAwaiter& operator=(const RuntimeAwaiter&) = delete;

  asio::strand<asio::any_io_executor> strand;
  std::optional<asio::awaitable<R>> aw;
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  bool suspended = false;
  bool resumed = false;

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto st = detail::state_of(h);
    auto inbox = st->ex->inbox();
    suspended = true;
    auto done = [sh = sh, st, h, inbox](auto&&... args) mutable {
      sh->finished = true;
      store(*sh, std::forward<decltype(args)>(args)...);
      inbox->post([st, h] {
        if (st->alive()) st->resume(h);
      });
    };
    asio::co_spawn(strand, std::move(*aw), asio::bind_cancellation_slot(sh->signal.slot(), std::move(done)));
  }
  R await_resume() {
    resumed = true;
    if (sh->error) std::rethrow_exception(sh->error);
    if constexpr (!std::is_void_v<R>) return std::move(*sh->value);
  }
  ~RuntimeAwaiter() {
    if (suspended && !resumed) {
      asio::post(strand, [sh = sh] {
        if (!sh->finished) sh->signal.emit(asio::cancellation_type::all);
      });
    }
  }

 private:
  static void store(Shared& s, std::exception_ptr e) { s.error = e; }
  template <class V>
  static void store(Shared& s, std::exception_ptr e, V&& v) {
    s.error = e;
    if (!e) s.value.emplace(std::forward<V>(v));
  }
};
template <class R>
RuntimeAwaiter<R> on_runtime(asio::any_io_executor ex, asio::awaitable<R> aw) {
  return RuntimeAwaiter<R>(asio::make_strand(ex), std::move(aw));
}

}  // namespace tarvell::gui
