/*
 * Implements a versioned value that sender and receiver handles share through one mutex-guarded
 * WatchState. A send replaces the value, bumps the version and completes the parked waiters; a
 * receiver compares that version with the last one it saw. Values are not queued, so a slow
 * receiver sees just the latest.
 */
#pragma once
// Template implementation of async/watch.h; included from there.
#include "async/waiter.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tarvell::async {
namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex lock;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::vector<std::shared_ptr<WaiterBase>> waiters;

  // The caller holds lock. complete() posts the resumption, so no coroutine runs inline here, and
  // a waiter already cancelled is passed over.
  void wake_all() {
    for (auto& w : waiters) w->complete();
    waiters.clear();
  }
};

template <class T>
asio::awaitable<bool> watch_changed(std::shared_ptr<WatchState<T>> s, std::uint64_t* seen) {
  for (;;) {
    std::shared_ptr<WaiterBase> w;
    {
      std::lock_guard l(s->lock);
      // Checked before the sender count, so a final unseen version still yields true and the next
      // call false.
      if (s->version != *seen) {
        *seen = s->version;
        co_return true;
      }
      if (s->senders == 0) co_return false;
      w = std::make_shared<Waiter<int>>();
      // Queued under the same lock as the check, so no send can slip in between unnoticed.
      s->waiters.push_back(w);
    }
    // The weak pointer avoids a cycle from state to waiter to hook and back; raw serves just for
    // comparison.
    w->set_unlink([weak = std::weak_ptr(s), raw = w.get()] {
      if (auto st = weak.lock()) {
        std::lock_guard l(st->lock);
        std::erase_if(st->waiters, [&](const auto& p) { return p.get() == raw; });
      }
    });
    co_await wait(w);
  }
}

}  // namespace detail

template <class T>
WatchSender<T>::WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

template <class T>
WatchSender<T>::WatchSender(const WatchSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard l(state_->lock);
    ++state_->senders;
  }
}

template <class T>
WatchSender<T>::WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}

template <class T>
WatchSender<T>& WatchSender<T>::operator=(const WatchSender& o) {
  if (this != &o) {
    WatchSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

template <class T>
WatchSender<T>& WatchSender<T>::operator=(WatchSender&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

template <class T>
WatchSender<T>::~WatchSender() {
  release();
}

template <class T>
void WatchSender<T>::release() {
  // Emptying state_ makes a second call harmless, and s, declared before the guard, keeps the
  // mutex alive until it is unlocked.
  auto s = std::move(state_);
  if (!s) return;
  std::lock_guard l(s->lock);
  if (--s->senders == 0) s->wake_all();
}

template <class T>
void WatchSender<T>::send(T value) const {
  std::lock_guard l(state_->lock);
  state_->value = std::move(value);
  ++state_->version;
  state_->wake_all();
}

template <class T>
template <class F>
void WatchSender<T>::modify(F&& f) const {
  std::lock_guard l(state_->lock);
  // f runs under a non-recursive lock, so it must not use this watch; if it throws, the version
  // stays put and nobody wakes.
  std::forward<F>(f)(state_->value);
  ++state_->version;
  state_->wake_all();
}

template <class T>
T WatchSender<T>::get() const {
  std::lock_guard l(state_->lock);
  return state_->value;
}

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(state_);
}

template <class T>
WatchReceiver<T>::WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
  std::lock_guard l(state_->lock);
  seen_ = state_->version;
}

template <class T>
T WatchReceiver<T>::borrow() const {
  std::lock_guard l(state_->lock);
  seen_ = state_->version;
  return state_->value;
}

template <class T>
asio::awaitable<bool> WatchReceiver<T>::changed() {
  // The coroutine writes through &seen_, so the receiver must stay in place and alive until it
  // ends.
  return detail::watch_changed<T>(state_, &seen_);
}

template <class T>
bool WatchReceiver<T>::has_changed() const {
  std::lock_guard l(state_->lock);
  return state_->version != seen_;
}

}  // namespace tarvell::async
