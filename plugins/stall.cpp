/*
 * Passes requests to a plugin's worker without blocking and raises an alert when the worker stops
 * keeping up. Mailbox::try_send reports each full queue to the StallWatch and resets it on each
 * accepted send, so full_since marks the first refusal of the current stall. stuck_for and
 * report_stuck cover the other sign, one request running past its deadline, from the values the
 * worker publishes in WorkerBusy. The two paths keep separate reported marks, so an alert from one
 * does not silence the other.
 */
#include "plugins/stall.h"

#include "base/duration.h"
#include "base/log.h"

namespace tarvell::plugins {

namespace {
constexpr const char* kTarget = "tarvell_plugins::stall";
}

StallWatch::StallWatch(std::string plugin, std::chrono::nanoseconds task_allowance, SharedFlag announced, Clock now,
                       std::shared_ptr<WorkerBusy> busy)
    : plugin_(std::move(plugin)),
      task_allowance_(task_allowance),
      announced_(std::move(announced)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      busy_(std::move(busy)) {}

std::optional<std::chrono::steady_clock::duration> StallWatch::stuck_for(std::chrono::steady_clock::time_point now,
                                                                         std::chrono::steady_clock::duration grace) const {
  using Clock = std::chrono::steady_clock;
  if (!busy_ || !busy_->loaded.load(std::memory_order_acquire)) return std::nullopt;
  const std::int64_t since = busy_->since.load(std::memory_order_acquire);
  if (since == 0 || !busy_->deadline) return std::nullopt;
  const std::uint64_t ms = busy_->deadline->load(std::memory_order_relaxed);
  if (ms == kNoDeadline) return std::nullopt;  // between calls of its request: it is not in plugin code
  // The cell holds milliseconds counted from epoch. With 2000 in it and a grace of one second, the
  // worker counts as stuck from exactly epoch + 3 s.
  const auto passed = busy_->epoch + base::duration_from_ms(ms);
  if (now < passed + grace) return std::nullopt;
  const Clock::time_point began{Clock::duration(since)};
  return now > began ? now - began : Clock::duration(0);
}

void StallWatch::report_stuck(std::chrono::steady_clock::duration busy, const domain::AlertSender& alerts) {
  const std::int64_t since = busy_ ? busy_->since.load(std::memory_order_acquire) : 0;
  // The exchange compares and records in one atomic step, so of two threads reporting the same
  // request just one sends the alert. A later request has a different start and can be reported
  // again.
  if (since == 0 || stuck_reported_.exchange(since) == since) return;
  log::warn(kTarget, "worker not responding: busy past its deadline",
            {{"plugin", plugin_},
             {"busy_ms", std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()}});
  alerts.send(domain::PluginAlert::error(plugin_, "plugin is not responding; restart tarvell to stop it"));
}

void StallWatch::report_if_stalled(const domain::AlertSender& alerts) {
  auto now = now_();
  auto allowance = announced_ && announced_->load(std::memory_order_relaxed) ? task_allowance_
                                                                               : std::chrono::nanoseconds(0);
  {
    std::lock_guard lock(mutex_);
    if (!state_.full_since) state_.full_since = now;
    if (state_.reported) return;
    // A clock reading before full_since counts as no time passed instead of a negative duration.
    auto elapsed = now > *state_.full_since ? now - *state_.full_since : std::chrono::steady_clock::duration(0);
    if (elapsed <= state_.threshold + allowance) return;
    state_.reported = true;
  }
  log::warn(kTarget, "worker not responding: mailbox full past the stall threshold", {{"plugin", plugin_}});
  alerts.send(domain::PluginAlert::error(plugin_, "plugin is not responding; restart tarvell to stop it"));
}

void StallWatch::reset() {
  std::lock_guard lock(mutex_);
  state_.full_since.reset();
  state_.reported = false;
}

Mailbox::Mailbox(RequestSender sender, std::shared_ptr<ParkedSlot> parked, std::shared_ptr<StallWatch> watch)
    : sender_(std::move(sender)), parked_(std::move(parked)), watch_(std::move(watch)) {}

std::expected<void, MailboxRefusal> Mailbox::try_send(Request request, const domain::AlertSender& alerts) const {
  // Released after the lock: dropping a query may close its batch queue.
  std::optional<Request> released;
  // Read before the send, because request is moved from afterwards.
  bool query = is_query(request);
  // Held across both the send and the change of the parked slot, so that two senders cannot
  // interleave and leave an older query parked after a newer one was queued.
  std::unique_lock lock(parked_->mutex);
  TrySendResult sent = sender_.try_send(std::move(request));
  switch (sent.status) {
    case SendStatus::Ok:
      if (query) {
        // The query just queued is newer than the parked one, which would otherwise be served
        // after it.
        released = std::move(parked_->request);
        parked_->request.reset();
      }
      watch_->reset();
      return {};
    case SendStatus::Full:
      if (query) {
        released = std::move(parked_->request);
        parked_->request = std::move(sent.returned);
        lock.unlock();
        watch_->report_if_stalled(alerts);
        return {};
      }
      lock.unlock();
      watch_->report_if_stalled(alerts);
      return std::unexpected(MailboxRefusal{MailboxRefusal::Kind::Full, std::move(*sent.returned)});
    case SendStatus::Disconnected:
      break;
  }
  return std::unexpected(MailboxRefusal{MailboxRefusal::Kind::Disconnected, std::move(*sent.returned)});
}

}  // namespace tarvell::plugins
