/*
 * Cancelling sets an atomic flag once and then completes the waiters registered so far. A
 * coroutine that waits checks the flag, registers under the lock and parks until it is completed
 * or loses a race, in which case its hook takes it off the list.
 */
#include "async/cancellation.h"

#include "async/waiter.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace tarvell::async {

struct CancellationToken::State {
  std::atomic<bool> flag{false};
  std::mutex lock;
  std::vector<std::shared_ptr<detail::WaiterBase>> waiters;
};

namespace {

asio::awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> s) {
  if (s->flag.load(std::memory_order_acquire)) co_return;
  auto w = std::make_shared<detail::Waiter<int>>();
  {
    std::lock_guard l(s->lock);
    // Checked again under the lock: cancel() sets the flag before it takes the lock, so either
    // this load sees it or the waiter is in the list that cancel() swaps out.
    if (s->flag.load(std::memory_order_acquire)) co_return;
    s->waiters.push_back(w);
  }
  // A waiter that loses a race leaves the list at once.
  w->set_unlink([weak = std::weak_ptr(s), raw = w.get()] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard l(st->lock);
    std::erase_if(st->waiters, [&](const auto& p) { return p.get() == raw; });
  });
  co_await detail::wait(w);
}

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  // Only the call that changes the flag goes on to wake waiters.
  if (state_->flag.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::shared_ptr<detail::WaiterBase>> waiters;
  {
    std::lock_guard l(state_->lock);
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) w->complete();
}

bool CancellationToken::is_cancelled() const { return state_->flag.load(std::memory_order_acquire); }

asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

std::size_t CancellationToken::waiter_count() const {
  std::lock_guard l(state_->lock);
  return state_->waiters.size();
}

}  // namespace tarvell::async
