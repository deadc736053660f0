/*
 * Lets coroutines wait, up to a limit, for a task to finish. The task's completion handler and the
 * handles share one State, so the outcome is kept whichever side goes first. Each waiter lists a
 * timer there, and finish stores the outcome and cancels the listed timers.
 */
#include "async/join.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvell::async {

struct JoinHandle::State {
  std::mutex mu;
  std::optional<JoinOutcome> outcome;
  // Timers of the waits in progress; the task's end cuts them short.
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;

  void finish(JoinOutcome o) {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      // Outcome and list change under one lock, so a waiter either sees the outcome or has its
      // timer in the list to be cancelled; no wake-up is missed.
      std::lock_guard l(mu);
      outcome = std::move(o);
      wake.swap(waiting);
    }
    // A timer may only be touched on its own executor.
    for (auto& t : wake) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

JoinOutcome JoinHandle::poll() const {
  std::lock_guard l(state_->mu);
  return state_->outcome.value_or(JoinOutcome::running());
}

asio::awaitable<JoinOutcome> JoinHandle::wait_for(std::chrono::steady_clock::duration limit) const {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  {
    std::lock_guard l(state_->mu);
    if (state_->outcome) co_return *state_->outcome;
    state_->waiting.push_back(timer);
  }
  std::error_code ec;
  // The error code absorbs the abort of a cancelled timer; the stored outcome, not ec, decides the
  // result.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard l(state_->mu);
  // Needed after a timeout; once finish has run, the list no longer holds this timer.
  std::erase(state_->waiting, timer);
  co_return state_->outcome.value_or(JoinOutcome::running());
}

JoinHandle spawn_joinable(Runtime& runtime, asio::awaitable<void> task) {
  auto state = std::make_shared<JoinHandle::State>();
  asio::co_spawn(runtime.executor(), std::move(task), [state](std::exception_ptr e) {
    if (!e) return state->finish(JoinOutcome::ended());
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      state->finish(JoinOutcome::failed(ex.what()));
    } catch (...) {
      state->finish(JoinOutcome::failed("unknown exception"));
    }
  });
  return JoinHandle(std::move(state));
}

}  // namespace tarvell::async
