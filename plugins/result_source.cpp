#include "plugins/result_source.h"

#include "async/channel.h"
#include "base/text.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace tarvell::plugins {

namespace {

using Clock = std::chrono::steady_clock;

bool coin() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1) != 0;
}

// One plugin asked for one query.
struct Asked {
  std::string name;
  domain::BatchReceiver answer;
  Clock::time_point sent;
  Clock::duration allowed;  // the request's timeout plus the delivery grace
  std::shared_ptr<std::atomic<std::int64_t>> started;
  std::shared_ptr<StallWatch> watch;
  domain::AlertSender alerts;
};

Clock::time_point plus(Clock::time_point t, Clock::duration d) {
  return d > Clock::time_point::max() - t ? Clock::time_point::max() : t + d;
}

// When to give up on the plugin, as far as is known now: its deadline runs
// from when its worker began the query; until then the query may wait
// behind the plugin's loading or an earlier request, for a while, unless
// that earlier request is itself stuck past its own time (`stuck`).
Clock::time_point give_up_at(const Asked& a, bool stuck) {
  std::int64_t started = a.started->load(std::memory_order_acquire);
  if (started == 0 && stuck) return plus(a.sent, a.allowed);
  if (started == 0) return plus(plus(a.sent, PluginResultSource::kQueueAllowance), a.allowed);
  return plus(Clock::time_point(Clock::duration(started)), a.allowed);
}

// Waits for one plugin's batch and forwards it. Past its deadline an empty
// batch stands in for it, so a stuck plugin cannot hold the query open, and
// its answer queue closes: a late answer of this query is dropped, and a
// worker that has not started the query yet runs no Lua for it. A plugin
// that announced a long task gets the task's allowance once. A worker whose
// every call failed ends the answer queue without a batch: nothing is sent.
asio::awaitable<void> await_answer(Asked asked, async::CancellationToken cancel, domain::BatchSender merged) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, plus(asked.sent, asked.allowed));
  std::optional<Clock::time_point> task_until;
  for (;;) {
    auto won = co_await (cancel.cancelled() || asked.answer.recv() || timer.async_wait(asio::use_awaitable));
    if (won.index() == 0) co_return;
    if (won.index() == 1) {
      if (auto& batch = std::get<1>(won)) {
        domain::ResultBatch answer = std::move(*batch);
        (void)co_await merged.send(std::move(answer));
      }
      co_return;
    }
    Clock::time_point now = Clock::now();
    if (!task_until && asked.watch && asked.watch->task_announced()) {
      task_until = plus(now, std::chrono::duration_cast<Clock::duration>(asked.watch->task_allowance()) +
                                 PluginResultSource::kDeliveryGrace);
    }
    // A worker busy past a request's deadline and grace runs no hook: it
    // answers nothing until that call returns, so nothing waits for it.
    auto stuck = asked.watch ? asked.watch->stuck_for(now, PluginResultSource::kDeliveryGrace) : std::nullopt;
    Clock::time_point limit = std::max(give_up_at(asked, stuck.has_value()), task_until.value_or(Clock::time_point::min()));
    if (now >= limit && stuck) asked.watch->report_stuck(*stuck, asked.alerts);
    if (now < limit) {
      // Look again one request's time later at the latest: the worker may begin it meanwhile.
      timer.expires_at(std::min(limit, plus(now, asked.allowed)));
      continue;
    }
    asked.answer.close();
    // A named batch, not a temporary inside the co_await: with GCC 12 such a
    // temporary's short string came out pointing into this coroutine's frame.
    domain::ResultBatch empty{std::move(asked.name), {}};
    (void)co_await merged.send(std::move(empty));
    co_return;
  }
}

// What one query's fan-out leaves for forwarding.
struct FanOut {
  std::vector<std::string> skipped;
  std::vector<Asked> asked;
  domain::BatchReceiver inner;
  domain::BatchSender merged;
};

// Runs at once, under the registry's read lock, before the first await.
FanOut fan_out(PluginRegistry& registry, const domain::SearchQuery& query, const async::CancellationToken& cancel) {
  FanOut out;
  PluginRegistry::View view = registry.plugins();
  auto channel = async::bounded_channel<domain::ResultBatch>(std::max<std::size_t>(view.size(), 1));
  out.merged = std::move(channel.first);
  out.inner = std::move(channel.second);
  const bool empty = text::trim(query.text).empty();
  const domain::AlertSender& alerts = registry.alerts();
  const Clock::time_point sent = Clock::now();
  for (const auto& p : view) {
    bool ask = false;
    if (empty && !p->worker.home_queries()->snapshot().empty()) {
      ask = true;
    } else if (std::holds_alternative<Precheck::Skip>(p->worker.manifest()->precheck(query.text).verdict)) {
      if (!empty) out.skipped.push_back(p->name());
    } else {
      ask = true;  // the worker applies the gate again
    }
    if (!ask) continue;
    // Each plugin answers on a queue of its own, so its deadline can be told apart.
    auto answer = async::bounded_channel<domain::ResultBatch>(1);
    auto started = std::make_shared<std::atomic<std::int64_t>>(0);
    auto sent_ok = p->worker.mailbox().try_send(
        Request{request::Query{query, p->query_timeout, std::move(answer.first), started, cancel}}, alerts);
    if (!sent_ok && sent_ok.error().kind == MailboxRefusal::Kind::Disconnected) {
      if (!p->not_running_reported.exchange(true)) {
        alerts.send(domain::PluginAlert::error(p->name(), "plugin is not running (failed to load? check the log)"));
      }
      continue;
    }
    out.asked.push_back(Asked{p->name(), std::move(answer.second), sent,
                              std::chrono::duration_cast<Clock::duration>(p->query_timeout) +
                                  PluginResultSource::kDeliveryGrace,
                              std::move(started), p->worker.mailbox().watch(), alerts});
  }
  return out;
}

}  // namespace

asio::awaitable<void> PluginResultSource::query(domain::SearchQuery query, async::CancellationToken cancel,
                                                domain::BatchSender out) {
  FanOut fan = fan_out(*registry_, query, cancel);
  std::vector<std::string> skipped = std::move(fan.skipped);
  domain::BatchReceiver inner = std::move(fan.inner);
  domain::BatchSender merged = std::move(fan.merged);
  auto executor = co_await asio::this_coro::executor;
  for (Asked& a : fan.asked) asio::co_spawn(executor, await_answer(std::move(a), cancel, merged), asio::detached);
  // From here the inner queue ends when the last plugin's wait is over.
  merged.reset();

  for (std::string& name : skipped) {
    domain::ResultBatch batch{std::move(name), {}};
    (void)co_await out.send(std::move(batch));
  }

  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Poll both sides in a random order, so neither is preferred.
    const bool cancel_first = coin();
    if (cancel_first && cancel.is_cancelled()) co_return;
    std::optional<domain::ResultBatch> ready = inner.try_recv();
    if (!ready) {
      if (cancel.is_cancelled()) co_return;
      auto race = (cancel.cancelled() || inner.recv());
      auto won = co_await std::move(race);
      if (won.index() == 0) co_return;
      ready = std::move(std::get<1>(won));
      if (!ready) co_return;  // every plugin has answered or run out of time
    }
    (void)co_await out.send(std::move(*ready));
  }
}

}  // namespace tarvell::plugins
