#pragma once
// The messages a plugin's worker thread serves, and its bounded request queue.
#include "async/cancellation.h"
#include "domain/ports.h"
#include "domain/records.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tarvell::plugins {

namespace request {
struct Query {
  domain::SearchQuery query;
  std::chrono::milliseconds timeout{0};  // for the whole answer
  domain::BatchSender reply;
  // Set by the worker to the steady clock's ticks when it begins serving the
  // query (its deadline runs from there); lets the sender tell a plugin that
  // is slow to start from one that has run out of time. May be null.
  std::shared_ptr<std::atomic<std::int64_t>> started{};
  // The search's own token. It flips the moment the user types on, while the
  // reply closes only once the sender's side gets to run, so the worker looks
  // at both. Absent for queries that no search owns.
  std::optional<async::CancellationToken> cancel{};
};
struct Activate {
  std::string key;
  domain::ActivationArg argument;
};
struct OpenTarget {
  std::string id;
};
struct Command {
  std::string name;
};
struct Shutdown {};
}  // namespace request

// Query, Activate, OpenTarget, Command, Shutdown, in this order.
using Request = std::variant<request::Query, request::Activate, request::OpenTarget, request::Command,
                             request::Shutdown>;

inline bool is_query(const Request& r) { return std::holds_alternative<request::Query>(r); }

// ---- bounded many-senders, one-receiver queue of requests --------------------

inline constexpr std::size_t kMailboxCapacity = 8;

namespace detail {
struct RequestQueueState;
}

enum class SendStatus { Ok, Full, Disconnected };

struct TrySendResult {
  SendStatus status = SendStatus::Ok;
  std::optional<Request> returned;  // the request handed back when refused
};

// A counted sending handle: the queue ends for the receiver once every
// sender is gone and the queue is drained.
class RequestSender {
 public:
  RequestSender(const RequestSender&);
  RequestSender(RequestSender&&) noexcept;
  RequestSender& operator=(const RequestSender&);
  RequestSender& operator=(RequestSender&&) noexcept;
  ~RequestSender();

  // Never waits.
  TrySendResult try_send(Request request) const;
  bool is_disconnected() const;

 private:
  friend std::pair<RequestSender, class RequestReceiver> request_queue(std::size_t capacity);
  explicit RequestSender(std::shared_ptr<detail::RequestQueueState> state);
  void release();
  std::shared_ptr<detail::RequestQueueState> state_;
};

enum class RecvStatus { Item, Empty, Disconnected };

struct TryRecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::optional<Request> item;
};

class RequestReceiver {
 public:
  RequestReceiver(RequestReceiver&&) noexcept;
  RequestReceiver& operator=(RequestReceiver&&) noexcept;
  RequestReceiver(const RequestReceiver&) = delete;
  RequestReceiver& operator=(const RequestReceiver&) = delete;
  ~RequestReceiver();  // later sends are refused as disconnected; queued requests are released

  // Disconnected only when the queue is empty and no sender is left.
  TryRecvResult try_recv();
  // Waits for the next request; nothing once the queue is drained and every sender gone.
  std::optional<Request> recv();

 private:
  friend std::pair<RequestSender, RequestReceiver> request_queue(std::size_t capacity);
  explicit RequestReceiver(std::shared_ptr<detail::RequestQueueState> state);
  std::shared_ptr<detail::RequestQueueState> state_;
};

std::pair<RequestSender, RequestReceiver> request_queue(std::size_t capacity = kMailboxCapacity);

// The one-request slot where the mailbox parks the newest query when the
// queue is full; shared by the mailbox and the worker.
struct ParkedSlot {
  std::mutex mutex;
  std::optional<Request> request;
};

}  // namespace tarvell::plugins
