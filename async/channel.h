#pragma once
// Multi-producer, single-consumer queue with counted sender handles.
//  - bounded(n): send waits while n items are queued; unbounded(): never waits.
//  - The stream ends (recv yields nullopt) once every Sender is gone and the queue is drained.
//  - Once the Receiver is gone, every send fails (returns false) and drops its value.
//  - send() is for coroutines on the runtime, send_blocking() for plain threads
//    (plugin workers); recv()/recv_blocking() likewise.
//  - bounded(0) holds one item.
//  - A waiting send() or recv() that is cancelled throws asio::system_error
//    (operation_aborted); a cancelled send drops its value.
//  - Parked coroutines are resumed on their own executor, never inline.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace tarvell::async {

template <class T> class Sender;
template <class T> class Receiver;

namespace detail { template <class T> struct ChannelState; }

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

template <class T>
class Sender {
 public:
  Sender() = default;                // no channel: every send fails
  Sender(const Sender&);             // counts one more sender
  Sender(Sender&&) noexcept;
  Sender& operator=(const Sender&);
  Sender& operator=(Sender&&) noexcept;
  ~Sender();                         // the last one closes the stream

  asio::awaitable<bool> send(T value) const;   // cancellable while waiting for room
  bool send_blocking(T value) const;
  bool try_send(T value) const;                // false when full or receiver gone
  bool is_closed() const;                      // receiver gone
  void reset();                                // let go of this handle now

 private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  template <class U> friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;              // no channel: the stream has ended
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  ~Receiver();                       // later sends fail

  asio::awaitable<std::optional<T>> recv();    // nullopt: stream ended
  std::optional<T> recv_blocking();
  std::optional<T> recv_blocking_for(std::chrono::milliseconds timeout, bool* timed_out = nullptr);
  std::optional<T> try_recv();
  std::size_t capacity() const;                // 0 for unbounded
  void close();                                // as if destroyed: later sends fail

 private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t);
  template <class U> friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace tarvell::async

#include "async/channel_impl.h"
