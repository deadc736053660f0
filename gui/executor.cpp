/*
 * Runs UI work on whichever thread calls run_ready, draining the inbox and then the due timers
 * until a pass finds neither. Other threads hand work over through the locked Inbox; timers and
 * task state have no lock and belong to the UI thread. A spawned task takes its first step through
 * that same inbox, and cancelling it destroys its frame at once, or as soon as it stops running.
 * Background workers drain a separate locked queue.
 */
#include "gui/executor.h"

#include "base/log.h"

#include <pthread.h>

#include <algorithm>

namespace tarvell::gui {

Instant SteadyClock::now() const {
  return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

void Inbox::post(std::function<void()> fn) {
  std::function<void()> waker;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    bool was_empty = queue_.empty();
    queue_.push_back(std::move(fn));
    // Only the post that fills an empty queue wakes the host, since take() removes the whole
    // batch. The waker is copied here and called after unlocking, so it may use the inbox itself.
    if (was_empty) waker = waker_;
  }
  cv_.notify_all();
  if (waker) waker();
}

std::deque<std::function<void()>> Inbox::take() {
  std::lock_guard lk(mu_);
  return std::exchange(queue_, {});
}

bool Inbox::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || closed_; });
}

void Inbox::set_waker(std::function<void()> waker) {
  std::lock_guard lk(mu_);
  waker_ = std::move(waker);
}

void Inbox::close() {
  // Declared outside the locked block so the dropped closures are destroyed after unlocking; their
  // destructors may call back into the inbox.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    waker_ = nullptr;
    dropped.swap(queue_);
  }
  cv_.notify_all();
}

UiExecutor::UiExecutor(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()), inbox_(std::make_shared<Inbox>()) {}

UiExecutor::~UiExecutor() {
  // Tasks still alive at exit are cancelled, so their frames never outlive us.
  for (auto& w : tasks_)
    if (auto st = w.lock()) st->cancel();
  // Cleared after the tasks, because a cancelled frame's timer awaiter still calls cancel_timer on
  // this executor.
  timers_.clear();
  inbox_->close();
}

UiExecutor::TimerId UiExecutor::schedule_at(Instant deadline, std::function<void()> fn) {
  TimerId id = next_id_++;
  Timer t{deadline, id, std::move(fn)};
  // Ids grow, so timers with equal deadlines fire in the order they were scheduled.
  auto pos = std::upper_bound(timers_.begin(), timers_.end(), t, [](const Timer& a, const Timer& b) {
    return a.at < b.at || (a.at == b.at && a.id < b.id);
  });
  timers_.insert(pos, std::move(t));
  rearm();
  return id;
}

void UiExecutor::cancel_timer(TimerId id) {
  auto it = std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
  if (it != timers_.end()) timers_.erase(it);
  rearm();
}

std::optional<Instant> UiExecutor::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.front().at;
}

void UiExecutor::rearm() {
  auto next = next_deadline();
  if (next == armed_) return;
  armed_ = next;
  if (arm_) arm_(next);
}

size_t UiExecutor::run_ready() {
  size_t count = 0;
  for (;;) {
    bool any = false;
    // Work posted by these jobs lands in the fresh queue and runs on the next pass.
    for (auto& fn : inbox_->take()) {
      fn();
      ++count;
      any = true;
    }
    Instant now = clock_->now();
    while (!timers_.empty() && timers_.front().at <= now) {
      // Taken out and erased before the call, since the callback may add or cancel timers and
      // shift the vector.
      auto fn = std::move(timers_.front().fn);
      timers_.erase(timers_.begin());
      fn();
      ++count;
      any = true;
    }
    if (!any) break;
  }
  // A timer that was armed and has fired needs the next one armed.
  armed_.reset();
  rearm();
  std::erase_if(tasks_, [](const auto& w) { return w.expired(); });
  return count;
}

bool UiExecutor::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_ready();
    if (pred()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 50 ms, so a predicate changed without a post, or a timer that
    // came due, is still noticed. The timeout is real time even under a ManualClock.
    inbox_->wait(std::min(left, std::chrono::milliseconds(50)));
  }
}

void UiExecutor::set_drivers(std::function<void()> wake, std::function<void(std::optional<Instant>)> arm) {
  inbox_->set_waker(std::move(wake));
  arm_ = std::move(arm);
  // Forgets what the previous driver was told, so an already pending deadline reaches the new one.
  armed_.reset();
  rearm();
}

void UiExecutor::track(const std::shared_ptr<TaskState>& st) { tasks_.push_back(st); }

void TaskState::resume(std::coroutine_handle<> h) {
  // The task may finish during the resume and drop its last other reference; this one keeps the
  // fields below valid.
  auto keep_alive = shared_from_this();
  running = true;
  h.resume();
  running = false;
  if (cancelled) destroy_frame();
}

void TaskState::cancel() {
  if (done || cancelled) return;
  cancelled = true;
  // A frame cannot be destroyed while it executes, so a task that cancels itself only sets the
  // flag and resume() finishes the job.
  if (!running) destroy_frame();
}

void TaskState::destroy_frame() {
  auto keep_alive = shared_from_this();
  // Emptying root first makes a nested call harmless. The frame goes before `keep`, which holds
  // the lambda captures it may still use.
  if (auto r = std::exchange(root, {})) r.destroy();
  keep.reset();
  self.reset();
}

TaskHandle spawn_task(UiExecutor& ex, Task<void> task, std::shared_ptr<void> keep) {
  auto st = std::make_shared<TaskState>();
  st->ex = &ex;
  st->keep = std::move(keep);
  auto h = task.release();
  h.promise().state = st;
  st->root = h;
  ex.track(st);
  ex.post([st] {
    // The handle may have been dropped before this turn came.
    if (st->alive()) st->resume(st->root);
  });
  return TaskHandle(st);
}

BackgroundExecutor::BackgroundExecutor(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "gui-background");
      for (;;) {
        Job job;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
          // Stops only once the queue is empty, so the destructor waits for jobs already posted.
          if (stop_ && jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        try {
          job.run();
        } catch (const std::exception& e) {
          log::error("tarvell_gui::executor", "background job failed", {{"job", job.name}, {"error", e.what()}});
        } catch (...) {
          log::error("tarvell_gui::executor", "background job failed", {{"job", job.name}, {"error", "unknown exception"}});
        }
      }
    });
  }
}

BackgroundExecutor::~BackgroundExecutor() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BackgroundExecutor::post(std::function<void()> job, std::string name) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(Job{std::move(job), std::move(name)});
  }
  cv_.notify_one();
}

}  // namespace tarvell::gui
