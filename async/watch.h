#pragma once
// A watched value: the sender replaces it, receivers read the latest and can
// await a change. Sender handles are copyable and counted; once every one is
// gone, changed() answers false (after any version not yet seen).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace tarvell::async {

template <class T> class WatchReceiver;
namespace detail { template <class T> struct WatchState; }

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial);
  WatchSender(const WatchSender&);
  WatchSender(WatchSender&&) noexcept;
  WatchSender& operator=(const WatchSender&);
  WatchSender& operator=(WatchSender&&) noexcept;
  ~WatchSender();
  void send(T value) const;                 // wakes every receiver
  template <class F> void modify(F&& f) const;   // f(T&) under the lock, then wakes
  T get() const;
  WatchReceiver<T> subscribe() const;       // the current value counts as seen

 private:
  void release();
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  T borrow() const;                         // the latest value; marks it seen
  // Completes when a value newer than the last one seen arrives (and marks
  // it seen); false once the sender is gone. Cancellable (throws
  // operation_aborted).
  asio::awaitable<bool> changed();
  bool has_changed() const;

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state);
  std::shared_ptr<detail::WatchState<T>> state_;
  mutable std::uint64_t seen_ = 0;
};

}  // namespace tarvell::async

#include "async/watch_impl.h"
