/*
 * Sender and Receiver handles share one ChannelState, whose mutex guards the queue, the sender
 * count and the lists of parked waiters. A send tries a parked receiver first, then the queue, and
 * otherwise parks together with its item; a receive pops the queue or parks. Whoever can serve a
 * waiter claims it, fills it in and finishes it under the lock, while the waiting itself happens
 * with the lock released. Coroutine and blocking calls take the same steps and differ in how they
 * wait.
 */
#pragma once
// Template implementation of async/channel.h; included from there.
#include "async/waiter.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace tarvell::async {
namespace detail {

template <class T>
struct SendWaiter : WaiterBase {
  // Kept here so that refill can queue the item without the sender having to run.
  std::optional<T> item;
  bool sent = false;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex lock;
  const std::size_t capacity;  // 0: unbounded
  std::deque<T> queue;
  // Starts at 1 for the handle the channel functions build through the private constructor, which
  // does not count itself.
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::deque<std::shared_ptr<SendWaiter<T>>> send_waiters;
  std::deque<std::shared_ptr<Waiter<std::optional<T>>>> recv_waiters;

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }

  // Gives `item` straight to a parked receiver; false (item untouched) when none.
  bool hand_to_receiver(T& item) {
    while (!recv_waiters.empty()) {
      auto w = std::move(recv_waiters.front());
      recv_waiters.pop_front();
      // A failed claim means that wait was already settled, for example by cancellation; the item
      // stays for the next receiver.
      if (w->claim()) {
        w->value.emplace(std::move(item));
        w->finish();
        return true;
      }
    }
    return false;
  }

  // Room appeared: move parked senders' items in, oldest first.
  void refill() {
    while (has_room() && !send_waiters.empty()) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      if (w->claim()) {
        queue.push_back(std::move(*w->item));
        w->item.reset();
        w->sent = true;
        w->finish();
      }
    }
  }

  // Under the lock: true when the item was delivered or queued at once.
  bool try_push(T& item) {
    // A receiver parks only after finding the queue empty under this lock, so a direct hand-off
    // cannot overtake queued items. The send_waiters check likewise keeps a newcomer behind
    // senders already parked.
    if (hand_to_receiver(item)) return true;
    if (send_waiters.empty() && has_room()) {
      queue.push_back(std::move(item));
      return true;
    }
    return false;
  }

  // Under the lock: the next item, refilling from parked senders.
  std::optional<T> try_pop() {
    if (queue.empty()) refill();  // an unbounded or drained queue may still have parked senders
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    // With capacity 2, a queue of 1, 2 and a parked 3, popping 1 makes room for 3 and the queue
    // becomes 2, 3.
    refill();
    return v;
  }

  std::shared_ptr<SendWaiter<T>> park_sender(T& item, const std::shared_ptr<ChannelState>& self) {
    auto w = std::make_shared<SendWaiter<T>>();
    w->item.emplace(std::move(item));
    send_waiters.push_back(w);
    // The pointer is weak because the state's own list holds the waiter, and a strong one back
    // would form a cycle. The callback locks the channel, so it must run where this mutex is not
    // already held.
    w->set_unlink([weak = std::weak_ptr(self), raw = w.get()] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->lock);
        std::erase_if(s->send_waiters, [&](const auto& p) { return p.get() == raw; });
      }
    });
    return w;
  }

  std::shared_ptr<Waiter<std::optional<T>>> park_receiver(const std::shared_ptr<ChannelState>& self) {
    auto w = std::make_shared<Waiter<std::optional<T>>>();
    recv_waiters.push_back(w);
    w->set_unlink([weak = std::weak_ptr(self), raw = w.get()] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->lock);
        std::erase_if(s->recv_waiters, [&](const auto& p) { return p.get() == raw; });
      }
    });
    return w;
  }

  void sender_gone() {
    std::lock_guard l(lock);
    if (--senders != 0) return;
    for (auto& w : recv_waiters) {
      if (w->claim()) {
        // The outer value is set and the inner optional is empty, which the receive returns as the
        // end of the stream.
        w->value.emplace(std::nullopt);
        w->finish();
      }
    }
    recv_waiters.clear();
  }

  void receiver_gone() {
    // Declared outside the locked block so that queued items are destroyed after the mutex is
    // released; their destructors may then use this channel without deadlock.
    std::deque<T> dropped;
    {
      std::lock_guard l(lock);
      receiver_alive = false;
      dropped.swap(queue);
      for (auto& w : send_waiters) {
        if (w->claim()) w->finish();  // sent stays false
      }
      send_waiters.clear();
    }
  }
};

template <class T>
asio::awaitable<bool> channel_send(std::shared_ptr<ChannelState<T>> s, T value) {
  if (!s) co_return false;
  std::shared_ptr<SendWaiter<T>> w;
  {
    // The lock must end before the co_await below, because whoever serves this sender needs it.
    std::lock_guard l(s->lock);
    if (!s->receiver_alive) co_return false;
    if (s->try_push(value)) co_return true;
    w = s->park_sender(value, s);
  }
  co_await wait(w);  // throws operation_aborted when cancelled; the item is dropped
  co_return w->sent;
}

template <class T>
asio::awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> s) {
  if (!s) co_return std::nullopt;
  std::shared_ptr<Waiter<std::optional<T>>> w;
  {
    std::lock_guard l(s->lock);
    // The queue is tried before the sender count, so items left by departed senders still arrive
    // before the end is reported.
    if (auto v = s->try_pop()) co_return v;
    if (s->senders == 0) co_return std::nullopt;
    w = s->park_receiver(s);
  }
  co_await wait(w);
  co_return std::move(*w->value);
}

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  // Inside the state 0 means unbounded, so a request for 0 is raised to 1.
  auto s = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- Sender

template <class T>
Sender<T>::Sender(const Sender& o) : state_(o.state_) {
  if (state_) {
    std::lock_guard l(state_->lock);
    ++state_->senders;
  }
}

template <class T>
Sender<T>::Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}

template <class T>
Sender<T>& Sender<T>::operator=(const Sender& o) {
  if (this != &o) {
    Sender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
  }
  return *this;
}

template <class T>
Sender<T>::~Sender() {
  reset();
}

template <class T>
void Sender<T>::reset() {
  // Moving state_ out empties the handle, so a second reset or the destructor does not count down
  // again; s keeps the state alive until sender_gone has released its mutex.
  if (auto s = std::move(state_)) s->sender_gone();
}

template <class T>
asio::awaitable<bool> Sender<T>::send(T value) const {
  // The state is copied into the awaitable here, so the awaitable does not refer back to this
  // handle.
  return detail::channel_send(state_, std::move(value));
}

template <class T>
bool Sender<T>::send_blocking(T value) const {
  auto s = state_;
  if (!s) return false;
  std::shared_ptr<detail::SendWaiter<T>> w;
  {
    std::lock_guard l(s->lock);
    if (!s->receiver_alive) return false;
    if (s->try_push(value)) return true;
    w = s->park_sender(value, s);
  }
  w->wait_blocking();
  return w->sent;
}

template <class T>
bool Sender<T>::try_send(T value) const {
  if (!state_) return false;
  std::lock_guard l(state_->lock);
  if (!state_->receiver_alive) return false;
  return state_->try_push(value);
}

template <class T>
bool Sender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard l(state_->lock);
  return !state_->receiver_alive;
}

// ---- Receiver

template <class T>
Receiver<T>::Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  close();
}

template <class T>
void Receiver<T>::close() {
  if (auto s = std::move(state_)) s->receiver_gone();
}

template <class T>
asio::awaitable<std::optional<T>> Receiver<T>::recv() {
  return detail::channel_recv(state_);
}

template <class T>
std::optional<T> Receiver<T>::recv_blocking() {
  auto s = state_;
  if (!s) return std::nullopt;
  std::shared_ptr<detail::Waiter<std::optional<T>>> w;
  {
    std::lock_guard l(s->lock);
    if (auto v = s->try_pop()) return v;
    if (s->senders == 0) return std::nullopt;
    w = s->park_receiver(s);
  }
  w->wait_blocking();
  return std::move(*w->value);
}

template <class T>
std::optional<T> Receiver<T>::recv_blocking_for(std::chrono::milliseconds timeout, bool* timed_out) {
  if (timed_out) *timed_out = false;
  auto s = state_;
  if (!s) return std::nullopt;
  std::shared_ptr<detail::Waiter<std::optional<T>>> w;
  {
    std::lock_guard l(s->lock);
    if (auto v = s->try_pop()) return v;
    if (s->senders == 0) return std::nullopt;
    w = s->park_receiver(s);
  }
  // The limit can expire just as a sender hands over an item. If the waiter is still listed and is
  // claimed here, nothing was delivered and the call times out. Otherwise it already holds an item
  // or the end of the stream, which is returned with timed_out left false, so no item is lost.
  if (!w->wait_blocking_for(timeout)) {
    std::unique_lock l(s->lock);
    auto it = std::find(s->recv_waiters.begin(), s->recv_waiters.end(), w);
    if (it != s->recv_waiters.end() && w->claim()) {
      s->recv_waiters.erase(it);
      if (timed_out) *timed_out = true;
      return std::nullopt;
    }
    // Claimed by a sender meanwhile; it finishes under the lock we now hold.
  }
  w->wait_blocking();
  return std::move(*w->value);
}

// An empty queue and an ended stream both give nullopt here.
template <class T>
std::optional<T> Receiver<T>::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard l(state_->lock);
  return state_->try_pop();
}

template <class T>
std::size_t Receiver<T>::capacity() const {
  return state_ ? state_->capacity : 0;
}

}  // namespace tarvell::async
