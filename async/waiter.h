#pragma once
// The one suspension point behind every primitive of this folder.
//
// A Waiter is parked in its owner's queue (a channel, a lock, a token) and is
// completed at most once: either by the owner, which first claim()s it and
// then finish()es it while holding its own lock, or by cancellation. The
// awaiting coroutine is always resumed through a post to its own executor,
// never inline on the completing thread. Plain threads wait on the same
// object with wait_blocking().
//
// Per-operation cancellation (the slot Asio attaches to the awaiting
// coroutine, as `||` uses it) runs the owner's unlink hook and then completes
// the waiter with operation_aborted. Waiters that are still parked when their
// io_context shuts down are abandoned: their handlers (and with them the
// suspended coroutine frames) are destroyed, as Asio does with its own
// operations, so nothing later posts into a dead context.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace tarvell::async::detail {

class WaiterBase;

// Live waiters of one execution context.
struct WaiterSet {
  std::mutex lock;
  bool shut = false;
  std::unordered_set<std::shared_ptr<WaiterBase>> live;
};

class WaiterService : public asio::execution_context::service {
 public:
  using key_type = WaiterService;
  inline static asio::execution_context::id id;
  explicit WaiterService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), set_(std::make_shared<WaiterSet>()) {}
  const std::shared_ptr<WaiterSet>& set() const { return set_; }
  void shutdown() override;

 private:
  std::shared_ptr<WaiterSet> set_;
};

class WaiterBase : public std::enable_shared_from_this<WaiterBase> {
 public:
  virtual ~WaiterBase() = default;

  // Called once, before the waiter can complete through cancellation, to take
  // it out of its owner's queue. Runs without the waiter's lock held.
  void set_unlink(std::function<void()> f) {
    std::lock_guard l(m_);
    unlink_ = std::move(f);
  }

  // Owner side: wins the right to complete. False when cancelled or
  // abandoned (or already claimed).
  bool claim() {
    std::lock_guard l(m_);
    if (state_ != State::Idle) return false;
    state_ = State::Claimed;
    return true;
  }
  // Owner side, after a successful claim(): resumes the waiter.
  void finish(std::error_code ec = {}) { deliver(ec, /*need_claimed=*/true); }
  bool complete(std::error_code ec = {}) {
    if (!claim()) return false;
    finish(ec);
    return true;
  }

  // Per-operation cancellation: leave the owner's queue, then complete with
  // operation_aborted unless the owner got there first.
  void cancel() {
    if (auto f = take_unlink()) f();
    if (claim()) finish(asio::error::operation_aborted);
  }

  bool done() const {
    std::lock_guard l(m_);
    return state_ == State::Done;
  }
  std::error_code error() const {
    std::lock_guard l(m_);
    return ec_;
  }

  // Plain threads: blocks until finished.
  std::error_code wait_blocking() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return state_ == State::Done; });
    return ec_;
  }
  // False on timeout (the waiter stays parked; the caller unlinks it).
  bool wait_blocking_for(std::chrono::milliseconds d) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, d, [&] { return state_ == State::Done; });
  }

  // Starts an asynchronous wait; completes with void(std::error_code).
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<WaiterBase> self) { self->start(std::move(handler)); }, token,
        shared_from_this());
  }

  // The io_context is going away: drop the handler without running it.
  void abandon() {
    std::unique_ptr<HandlerBase> h;
    {
      std::lock_guard l(m_);
      h = std::move(handler_);
      if (state_ != State::Done) {
        state_ = State::Done;
        ec_ = asio::error::operation_aborted;
      }
    }
    cv_.notify_all();
    if (auto f = take_unlink()) f();
    h.reset();  // may destroy coroutine frames; no lock held
  }

 private:
  enum class State { Idle, Claimed, Done };

  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void post(std::error_code ec) = 0;
  };
  template <class H>
  struct HandlerImpl final : HandlerBase {
    explicit HandlerImpl(H&& handler)
        : h(std::move(handler)),
          // Like any pending Asio operation, a parked waiter keeps its context's run() going.
          work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)) {}
    void post(std::error_code ec) override {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
    H h;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<H>>(),
                                       asio::execution::outstanding_work.tracked))>
        work;
  };

  // Lives in the coroutine's cancellation slot.
  struct CancelHandler {
    std::weak_ptr<WaiterBase> w;
    void operator()(asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      if (auto s = w.lock()) s->cancel();
    }
  };

  std::function<void()> take_unlink() {
    std::lock_guard l(m_);
    return std::exchange(unlink_, nullptr);
  }

  template <class H>
  void start(H handler) {
    // Cancellation may arrive from here on; before the handler is stored it
    // just marks the waiter done, and the check below delivers it.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{weak_from_this()});
    std::shared_ptr<WaiterSet> set;
    {
      auto ex = asio::get_associated_executor(handler);
      auto& ctx = asio::query(ex, asio::execution::context);
      set = asio::use_service<WaiterService>(ctx).set();
    }
    {
      std::lock_guard sl(set->lock);
      if (set->shut) set.reset();  // the context is going away; nothing will run this
      else set->live.insert(shared_from_this());
    }
    std::unique_lock l(m_);
    set_ = set;
    handler_ = std::make_unique<HandlerImpl<H>>(std::move(handler));
    if (state_ == State::Done && set) {  // finished before anyone awaited
      auto ec = ec_;
      l.unlock();
      deliver(ec, false);
    }
  }

  void deliver(std::error_code ec, bool need_claimed) {
    std::unique_ptr<HandlerBase> h;
    std::shared_ptr<WaiterSet> set;
    {
      std::lock_guard l(m_);
      if (need_claimed) {
        if (state_ != State::Claimed) return;
        state_ = State::Done;
        ec_ = ec;
        unlink_ = nullptr;
      }
      set = set_;
      if (!set) h = std::move(handler_);
    }
    cv_.notify_all();
    if (!set) {
      if (h) h->post(ec);
      return;
    }
    // The handler holds its context's executors. A thread outside the context
    // (the blocking pool) posts it and lets go of it while the context cannot
    // shut down; otherwise the context could be destroyed under it. Once the
    // context is shutting down, abandon() owns the handler.
    std::lock_guard sl(set->lock);
    if (set->shut) return;
    {
      std::lock_guard l(m_);
      h = std::move(handler_);
      set_.reset();
    }
    set->live.erase(shared_from_this());
    if (h) h->post(ec);
    h.reset();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  State state_ = State::Idle;
  std::error_code ec_;
  std::unique_ptr<HandlerBase> handler_;
  std::shared_ptr<WaiterSet> set_;
  std::function<void()> unlink_;
};

// A waiter that carries a value from the owner to the awaiting side. The
// owner sets `value` between claim() and finish().
template <class V>
class Waiter : public WaiterBase {
 public:
  std::optional<V> value;
};

inline void WaiterService::shutdown() {
  std::unordered_set<std::shared_ptr<WaiterBase>> live;
  {
    std::lock_guard l(set_->lock);
    set_->shut = true;
    live.swap(set_->live);
  }
  for (auto& w : live) w->abandon();
}

// Awaits `w`; throws asio::system_error(operation_aborted) when cancelled.
template <class W>
auto wait(const std::shared_ptr<W>& w) {
  return std::static_pointer_cast<WaiterBase>(w)->async_wait(asio::use_awaitable);
}

}  // namespace tarvell::async::detail
