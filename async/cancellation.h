#pragma once
// A shared flag that can be awaited. Copies share one state; cancel() is
// idempotent and never undone, and wakes every waiter.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace tarvell::async {

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once when it already is).
  // Honours Asio per-operation cancellation, so it loses a race promptly.
  asio::awaitable<void> cancelled() const;
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }
  // Coroutines currently parked in cancelled(); for tests.
  std::size_t waiter_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvell::async
