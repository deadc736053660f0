/*
 * Provides a mutex and a reader-writer lock that both coroutines and plain threads can wait for.
 * In each, a briefly held std::mutex guards the bookkeeping, while the lock callers see is a flag
 * or count in a shared state. Callers that cannot enter park in arrival order, and a release
 * passes ownership straight to a waiter, so a woken caller already holds the lock and has only to
 * build its guard.
 */
#include "async/mutex.h"

#include "async/waiter.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace tarvell::async {
namespace detail {

struct MutexState : std::enable_shared_from_this<MutexState> {
  std::mutex lock;
  // Waiters are parked only while this is set, and release clears it only once the queue is empty,
  // so a newcomer cannot slip in ahead of a parked waiter.
  bool locked = false;
  std::deque<std::shared_ptr<WaiterBase>> waiters;

  // Under the lock: true when taken at once, else `w` is parked.
  bool acquire_or_park(const std::shared_ptr<WaiterBase>& w) {
    if (!locked) {
      locked = true;
      return true;
    }
    waiters.push_back(w);
    w->set_unlink([weak = weak_from_this(), raw = w.get()] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->lock);
        std::erase_if(s->waiters, [&](const auto& p) { return p.get() == raw; });
      }
    });
    return false;
  }

  // Hands the lock to the first waiter that still wants it.
  void release() {
    std::lock_guard l(lock);
    while (!waiters.empty()) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      // A failed claim means that wait was given up. Handing it the lock would leave the mutex
      // held by nobody, so the next waiter is tried.
      if (next->claim()) {
        next->finish();  // ownership moves on; `locked` stays set
        return;
      }
    }
    locked = false;
  }
};

// A writer and readers are never inside together. With two readers in and a writer, then a reader,
// queued, the late reader waits: the writer enters once both readers have left, and the reader
// after it.
struct RwState : std::enable_shared_from_this<RwState> {
  struct Entry {
    std::shared_ptr<WaiterBase> w;
    bool write;
  };
  std::mutex lock;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<Entry> queue;

  // The empty-queue test keeps a stream of new readers from starving a parked writer.
  bool can_read_now() const { return !writer && queue.empty(); }
  bool can_write_now() const { return !writer && readers == 0 && queue.empty(); }

  // Under the lock: admits waiters from the front, in order; a writer at the
  // front holds back everyone behind it.
  void grant() {
    while (!queue.empty()) {
      Entry& e = queue.front();
      if (e.write) {
        if (writer || readers > 0) return;
        // Take the pointer out first, because pop_front destroys the entry that e refers to.
        auto w = std::move(e.w);
        queue.pop_front();
        if (w->claim()) {
          writer = true;
          w->finish();
          return;
        }
      } else {
        if (writer) return;
        auto w = std::move(e.w);
        queue.pop_front();
        if (w->claim()) {
          // Counted on the waiter's behalf. The loop goes on, so a run of readers at the front
          // enters together.
          ++readers;
          w->finish();
        }
      }
    }
  }

  void park(const std::shared_ptr<WaiterBase>& w, bool write) {
    queue.push_back({w, write});
    // Suppose one reader is inside and a writer, then a reader, are queued. If the writer is
    // cancelled, the grant below admits the second reader at once instead of at the next release.
    w->set_unlink([weak = weak_from_this(), raw = w.get()] {
      if (auto s = weak.lock()) {
        std::lock_guard l(s->lock);
        std::erase_if(s->queue, [&](const Entry& e) { return e.w.get() == raw; });
        s->grant();  // a writer that leaves the front may let readers in
      }
    });
  }

  void release_read() {
    std::lock_guard l(lock);
    --readers;
    grant();
  }
  void release_write() {
    std::lock_guard l(lock);
    writer = false;
    grant();
  }
};

}  // namespace detail

// ---- AsyncMutex

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Emptying state_ makes a second unlock do nothing, and s keeps the state alive while release
  // uses its mutex.
  if (auto s = std::move(state_)) s->release();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // This copy keeps the state alive through the wait even if the AsyncMutex goes; the object must
  // still exist when the awaitable first runs.
  auto s = state_;
  auto w = std::make_shared<detail::Waiter<int>>();
  bool now;
  {
    std::lock_guard l(s->lock);
    now = s->acquire_or_park(w);
  }
  if (!now) co_await detail::wait(w);  // on success the lock was handed to us
  // A cancelled wait throws before this point, so no guard releases a lock that was never
  // obtained.
  co_return Guard(std::move(s));
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  auto w = std::make_shared<detail::Waiter<int>>();
  bool now;
  {
    std::lock_guard l(state_->lock);
    now = state_->acquire_or_park(w);
  }
  if (!now) w->wait_blocking();
  // state_ is read again after the wait, so the AsyncMutex must outlive this call.
  return Guard(state_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard l(state_->lock);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::queued() const {
  std::lock_guard l(state_->lock);
  return state_->waiters.size();
}

// ---- AsyncRwLock

std::size_t AsyncRwLock::queued() const {
  std::lock_guard l(state_->lock);
  return state_->queue.size();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwState>()) {}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (auto s = std::move(state_)) s->release_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (auto s = std::move(state_)) s->release_write();
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto s = state_;
  std::shared_ptr<detail::Waiter<int>> w;
  {
    std::lock_guard l(s->lock);
    if (s->can_read_now()) {
      // A reader is counted once: here if it enters at once, or in grant if it had to park.
      ++s->readers;
    } else {
      w = std::make_shared<detail::Waiter<int>>();
      s->park(w, false);
    }
  }
  if (w) co_await detail::wait(w);
  co_return ReadGuard(std::move(s));
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto s = state_;
  std::shared_ptr<detail::Waiter<int>> w;
  {
    std::lock_guard l(s->lock);
    if (s->can_write_now()) {
      s->writer = true;
    } else {
      w = std::make_shared<detail::Waiter<int>>();
      s->park(w, true);
    }
  }
  if (w) co_await detail::wait(w);
  // By now writer is set for this caller, either above or by grant.
  co_return WriteGuard(std::move(s));
}

AsyncRwLock::ReadGuard AsyncRwLock::read_blocking() {
  std::shared_ptr<detail::Waiter<int>> w;
  {
    std::lock_guard l(state_->lock);
    if (state_->can_read_now()) {
      ++state_->readers;
      return ReadGuard(state_);
    }
    w = std::make_shared<detail::Waiter<int>>();
    state_->park(w, false);
  }
  w->wait_blocking();
  return ReadGuard(state_);
}

AsyncRwLock::WriteGuard AsyncRwLock::write_blocking() {
  std::shared_ptr<detail::Waiter<int>> w;
  {
    std::lock_guard l(state_->lock);
    if (state_->can_write_now()) {
      state_->writer = true;
      return WriteGuard(state_);
    }
    w = std::make_shared<detail::Waiter<int>>();
    state_->park(w, true);
  }
  w->wait_blocking();
  return WriteGuard(state_);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard l(state_->lock);
  // Fails while a writer is queued, even if only readers are inside.
  if (!state_->can_read_now()) return std::nullopt;
  ++state_->readers;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard l(state_->lock);
  if (!state_->can_write_now()) return std::nullopt;
  state_->writer = true;
  return WriteGuard(state_);
}

}  // namespace tarvell::async
