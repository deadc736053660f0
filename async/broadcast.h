#pragma once
// Fixed-capacity broadcast: every receiver sees every value sent after it
// subscribed; one that falls more than `capacity` behind loses the oldest and
// is told how many. Sending never blocks; with no receiver the value is dropped.
// Sender handles are copyable and counted: once every one is gone, receivers
// read what is left and then get Closed.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace tarvell::async {

struct Lagged { std::uint64_t missed; };
struct Closed {};  // every sender gone and nothing left to read

template <class T> class BroadcastReceiver;
namespace detail { template <class T> struct BroadcastState; }

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity);   // 0 counts as 1
  BroadcastSender(const BroadcastSender&);
  BroadcastSender(BroadcastSender&&) noexcept;
  BroadcastSender& operator=(const BroadcastSender&);
  BroadcastSender& operator=(BroadcastSender&&) noexcept;
  ~BroadcastSender();
  // Number of receivers that will see it; 0 (and the value dropped) when none.
  std::size_t send(T value) const;
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const;

 private:
  void release();
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  using Item = std::variant<T, Lagged, Closed>;
  asio::awaitable<Item> recv();          // waits; cancellable (throws operation_aborted)
  std::optional<Item> try_recv();        // nothing when no value is waiting
  ~BroadcastReceiver();
  BroadcastReceiver(BroadcastReceiver&&) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept;

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state);
  void release();
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;   // sequence number of the next value to read
};

}  // namespace tarvell::async

#include "async/broadcast_impl.h"
