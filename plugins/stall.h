#pragma once
// The mailbox through which every request reaches a plugin's worker without
// waiting on it, and the stall watch that reports a worker whose queue stays full.
#include "domain/alert.h"
#include "plugins/lua_machine.h"
#include "plugins/request.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvell::plugins {

// What a worker's thread is doing, as other threads may read it. The worker
// sets `epoch` and `deadline` (its own deadline cell) before it sets
// `loaded`; readers look at them only once `loaded` is set.
struct WorkerBusy {
  std::chrono::steady_clock::time_point epoch;
  DeadlineCell deadline;
  std::atomic<bool> loaded{false};
  // Steady-clock ticks at which the request being served began; 0 while idle.
  std::atomic<std::int64_t> since{0};
};

class StallWatch {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` defaults to the monotonic clock.
  StallWatch(std::string plugin, std::chrono::nanoseconds task_allowance, SharedFlag announced, Clock now = {},
             std::shared_ptr<WorkerBusy> busy = std::make_shared<WorkerBusy>());

  // Starts the stall clock at the first full send, reports once past the
  // threshold (plus the task allowance while a task is announced).
  void report_if_stalled(const domain::AlertSender& alerts);
  // A send got through: back to idle, re-armed.
  void reset();
  // The plugin has announced a long task that has not ended yet.
  bool task_announced() const { return announced_->load(); }
  std::chrono::nanoseconds task_allowance() const { return task_allowance_; }

  // How long the loaded worker has been busy with a request whose deadline
  // (task extensions included) passed more than `grace` ago: a plugin stuck
  // where no hook runs (a long C function). Nothing while it loads, idles or
  // is within its time.
  std::optional<std::chrono::steady_clock::duration> stuck_for(std::chrono::steady_clock::time_point now,
                                                               std::chrono::steady_clock::duration grace) const;
  // The first time the worker is found stuck in one request: one warning
  // and the stall alert. Then nothing until it has finished that request.
  void report_stuck(std::chrono::steady_clock::duration busy, const domain::AlertSender& alerts);
  const std::shared_ptr<WorkerBusy>& busy() const { return busy_; }

  static constexpr std::chrono::seconds kThreshold{10};

 private:
  std::string plugin_;
  std::chrono::nanoseconds task_allowance_;
  SharedFlag announced_;
  Clock now_;
  struct State {
    std::chrono::nanoseconds threshold = kThreshold;
    std::optional<std::chrono::steady_clock::time_point> full_since;
    bool reported = false;
  };
  std::mutex mutex_;
  State state_;
  std::shared_ptr<WorkerBusy> busy_;
  std::atomic<std::int64_t> stuck_reported_{0};  // the `since` of the request last reported stuck
};

struct MailboxRefusal {
  enum class Kind { Full, Disconnected };
  Kind kind;
  Request request;  // handed back
};

class Mailbox {
 public:
  Mailbox(RequestSender sender, std::shared_ptr<ParkedSlot> parked, std::shared_ptr<StallWatch> watch);

  // Never waits for the worker. A query that finds the queue full is parked
  // (replacing an older parked one) and counts as sent.
  std::expected<void, MailboxRefusal> try_send(Request request, const domain::AlertSender& alerts) const;

  const std::shared_ptr<StallWatch>& watch() const { return watch_; }

 private:
  RequestSender sender_;
  std::shared_ptr<ParkedSlot> parked_;
  std::shared_ptr<StallWatch> watch_;
};

}  // namespace tarvell::plugins
