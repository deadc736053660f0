/*
 * The handles of one channel share a mutex-guarded state with a ring of the newest values, and a
 * receiver adds only its own cursor, a sequence number into that ring. A send appends, drops the
 * oldest value when over capacity and wakes the parked receivers, which take the lock again and
 * read through their cursors. Handles count themselves in and out under the lock. A moved-from
 * handle has no state and no share in the counts.
 */
#pragma once
// Template implementation of async/broadcast.h; included from there.
#include "async/waiter.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace tarvell::async {
namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex lock;
  const std::size_t capacity;
  std::deque<T> ring;           // the newest `capacity` values
  std::uint64_t next_seq = 0;   // sequence number the next value gets
  // Starts at 1 for the sender that creates the state; only copies add to it.
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::vector<std::shared_ptr<WaiterBase>> waiters;  // receivers parked in recv()

  // Sequence number of the front of the ring, or next_seq when the ring is empty. With next_seq 7
  // and four values held it is 3.
  std::uint64_t oldest() const { return next_seq - ring.size(); }

  // Call with the lock held. A waiter serves one wake-up; a receiver that still finds nothing
  // registers a new one.
  void wake_all() {
    for (auto& w : waiters) w->complete();
    waiters.clear();
  }

  // Under the lock: what a receiver at `next` reads now, if anything.
  std::optional<typename BroadcastReceiver<T>::Item> take(std::uint64_t& next) {
    using Item = typename BroadcastReceiver<T>::Item;
    // Reports the gap once and moves the cursor to the front, so the next call reads a value.
    // Cursor 0 with oldest 3 gives Lagged{3} and continues at 3.
    if (next < oldest()) {
      std::uint64_t missed = oldest() - next;
      next = oldest();
      return Item(std::in_place_index<1>, Lagged{missed});
    }
    if (next < next_seq) {
      // Copied, not moved, because other receivers may still have to read the same element.
      Item v(std::in_place_index<0>, ring[static_cast<std::size_t>(next - oldest())]);
      ++next;
      return v;
    }
    // Tested last, so that the values left in the ring are read before Closed.
    if (senders == 0) return Item(std::in_place_index<2>, Closed{});
    return std::nullopt;
  }
};

// `next` is the receiver's cursor; the receiver stays in place while it waits.
template <class T>
asio::awaitable<typename BroadcastReceiver<T>::Item> broadcast_recv(std::shared_ptr<BroadcastState<T>> s,
                                                                    std::uint64_t* next) {
  for (;;) {
    std::shared_ptr<WaiterBase> w;
    {
      // Looking and registering happen under one hold of the lock; otherwise a send between the
      // two would wake nobody and the receiver would sleep on a waiting value.
      std::lock_guard l(s->lock);
      if (auto item = s->take(*next)) co_return std::move(*item);
      w = std::make_shared<Waiter<int>>();
      s->waiters.push_back(w);
    }
    // The hook holds the state weakly because the state's list owns the waiter, and a strong
    // pointer would close a cycle. It erases nothing when wake_all has already cleared the list.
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

// ---- BroadcastSender

template <class T>
BroadcastSender<T>::BroadcastSender(std::size_t capacity)
    : state_(std::make_shared<detail::BroadcastState<T>>(std::max<std::size_t>(capacity, 1))) {}

template <class T>
BroadcastSender<T>::BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard l(state_->lock);
    ++state_->senders;
  }
}

template <class T>
BroadcastSender<T>::BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}

template <class T>
BroadcastSender<T>& BroadcastSender<T>::operator=(const BroadcastSender& o) {
  if (this != &o) {
    // The copy is counted before the old state is released, so assigning between two senders of
    // one channel never lets the count touch zero and report a false close.
    BroadcastSender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

template <class T>
BroadcastSender<T>& BroadcastSender<T>::operator=(BroadcastSender&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

template <class T>
BroadcastSender<T>::~BroadcastSender() {
  release();
}

template <class T>
void BroadcastSender<T>::release() {
  // Emptying the handle first makes a second release harmless. The local is declared before the
  // guard, so the mutex outlives its unlocking even when this was the last handle.
  auto s = std::move(state_);
  if (!s) return;
  std::lock_guard l(s->lock);
  // Parked receivers have to wake here to find Closed, since no later send will wake them.
  if (--s->senders == 0) s->wake_all();
}

template <class T>
std::size_t BroadcastSender<T>::send(T value) const {
  if (!state_) return 0;
  std::lock_guard l(state_->lock);
  if (state_->receivers == 0) return 0;
  state_->ring.push_back(std::move(value));
  if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
  ++state_->next_seq;
  state_->wake_all();
  return state_->receivers;
}

// Needs a sender that has not been moved from, because the receiver's constructor locks the state
// straight away.
template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  return BroadcastReceiver<T>(state_);
}

template <class T>
std::size_t BroadcastSender<T>::receiver_count() const {
  if (!state_) return 0;
  std::lock_guard l(state_->lock);
  return state_->receivers;
}

// ---- BroadcastReceiver

template <class T>
BroadcastReceiver<T>::BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
  std::lock_guard l(state_->lock);
  ++state_->receivers;
  // Set under the same lock as the count, so the first send that counts this receiver is also the
  // first value it reads.
  next_ = state_->next_seq;
}

template <class T>
BroadcastReceiver<T>::BroadcastReceiver(BroadcastReceiver&& o) noexcept
    : state_(std::move(o.state_)), next_(o.next_) {}

template <class T>
BroadcastReceiver<T>& BroadcastReceiver<T>::operator=(BroadcastReceiver&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    next_ = o.next_;
  }
  return *this;
}

template <class T>
BroadcastReceiver<T>::~BroadcastReceiver() {
  release();
}

template <class T>
void BroadcastReceiver<T>::release() {
  auto s = std::move(state_);
  if (!s) return;
  std::lock_guard l(s->lock);
  --s->receivers;
}

template <class T>
asio::awaitable<typename BroadcastReceiver<T>::Item> BroadcastReceiver<T>::recv() {
  if (!state_) co_return Item(std::in_place_index<2>, Closed{});
  co_return co_await detail::broadcast_recv<T>(state_, &next_);
}

template <class T>
std::optional<typename BroadcastReceiver<T>::Item> BroadcastReceiver<T>::try_recv() {
  if (!state_) return Item(std::in_place_index<2>, Closed{});
  std::lock_guard l(state_->lock);
  return state_->take(next_);
}

}  // namespace tarvell::async
