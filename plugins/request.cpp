/*
 * Carries requests from any number of sending handles to one receiver through a shared state,
 * whose single mutex guards the items, the sender count and the receiver flag. Sending never
 * waits: a refused request goes back to the caller. The queue ends for the receiver when the count
 * is zero and the items are drained, and for the senders when the receiver is destroyed.
 */
#include "plugins/request.h"

namespace tarvell::plugins {

namespace detail {
struct RequestQueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Request> items;
  std::size_t capacity = kMailboxCapacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

namespace {
void add_sender(const std::shared_ptr<detail::RequestQueueState>& s) {
  if (!s) return;
  std::lock_guard lock(s->mutex);
  ++s->senders;
}
}  // namespace

RequestSender::RequestSender(std::shared_ptr<detail::RequestQueueState> state) : state_(std::move(state)) {
  add_sender(state_);
}

RequestSender::RequestSender(const RequestSender& other) : state_(other.state_) { add_sender(state_); }

// The count stays as it is: the moved-from handle is left null, so its own release() does nothing.
RequestSender::RequestSender(RequestSender&& other) noexcept : state_(std::move(other.state_)) {}

RequestSender& RequestSender::operator=(const RequestSender& other) {
  if (this != &other) {
    // With two handles on the same queue the count goes 2, 1, 2: the other handle keeps it above
    // zero, so no false end is signalled.
    release();
    state_ = other.state_;
    add_sender(state_);
  }
  return *this;
}

RequestSender& RequestSender::operator=(RequestSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

RequestSender::~RequestSender() { release(); }

void RequestSender::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // A receiver blocked in recv() must wake to see that the count reached zero, or it would wait
  // forever.
  if (last) state_->ready.notify_all();
  state_.reset();
}

TrySendResult RequestSender::try_send(Request request) const {
  if (!state_) return {SendStatus::Disconnected, std::move(request)};
  std::unique_lock lock(state_->mutex);
  if (!state_->receiver_alive) return {SendStatus::Disconnected, std::move(request)};
  if (state_->items.size() >= state_->capacity) return {SendStatus::Full, std::move(request)};
  state_->items.push_back(std::move(request));
  // Unlocked first, so the woken receiver does not run straight into a held mutex.
  lock.unlock();
  state_->ready.notify_one();
  return {SendStatus::Ok, std::nullopt};
}

bool RequestSender::is_disconnected() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->receiver_alive;
}

RequestReceiver::RequestReceiver(std::shared_ptr<detail::RequestQueueState> state) : state_(std::move(state)) {}
RequestReceiver::RequestReceiver(RequestReceiver&& other) noexcept : state_(std::move(other.state_)) {}
RequestReceiver& RequestReceiver::operator=(RequestReceiver&& other) noexcept {
  state_ = std::move(other.state_);
  return *this;
}

RequestReceiver::~RequestReceiver() {
  if (!state_) return;
  std::deque<Request> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
  }
  // Released outside the lock: a query's reply sender may close its batch queue.
}

TryRecvResult RequestReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  // Items are checked before the sender count, so requests queued by senders now gone are still
  // delivered.
  if (!state_->items.empty()) {
    Request r = std::move(state_->items.front());
    state_->items.pop_front();
    return {RecvStatus::Item, std::move(r)};
  }
  if (state_->senders == 0) return {RecvStatus::Disconnected, std::nullopt};
  return {RecvStatus::Empty, std::nullopt};
}

std::optional<Request> RequestReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
  if (state_->items.empty()) return std::nullopt;
  Request r = std::move(state_->items.front());
  state_->items.pop_front();
  return r;
}

std::pair<RequestSender, RequestReceiver> request_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::RequestQueueState>();
  // With a capacity of 0 even an empty queue would count as full, since 0 >= 0, and refuse every
  // request.
  state->capacity = capacity == 0 ? 1 : capacity;
  return {RequestSender(state), RequestReceiver(state)};
}

}  // namespace tarvell::plugins
