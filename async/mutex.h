#pragma once
// Async mutex and a fair (first-in, first-out) async read-write lock. Waiting
// is cancellable: a cancelled waiter leaves the queue and never gets the
// lock (the await throws operation_aborted). A waiting writer holds back the
// readers that come after it. Guards are movable and release on destruction
// (or at unlock()); a guard may outlive its lock object. Blocking forms exist
// for plain threads; never call them on a runtime worker.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace tarvell::async {

namespace detail {
struct MutexState;
struct RwState;
}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> st) : state_(std::move(st)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  asio::awaitable<Guard> lock();
  Guard lock_blocking();
  std::optional<Guard> try_lock();
  std::size_t queued() const;         // waiters parked right now; for tests

 private:
  std::shared_ptr<detail::MutexState> state_;
};

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : state_(std::move(o.state_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<detail::RwState> st) : state_(std::move(st)) {}
    std::shared_ptr<detail::RwState> state_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : state_(std::move(o.state_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<detail::RwState> st) : state_(std::move(st)) {}
    std::shared_ptr<detail::RwState> state_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  ReadGuard read_blocking();
  WriteGuard write_blocking();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  std::size_t queued() const;         // waiters parked right now; for tests

 private:
  std::shared_ptr<detail::RwState> state_;
};

}  // namespace tarvell::async
