#include "plugins/result_source.h"

#include "async/channel.h"
#include "base/text.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tarvell::plugins {

namespace {

bool coin() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return (rng() & 1) != 0;
}

}  // namespace

asio::awaitable<void> PluginResultSource::query(domain::SearchQuery query, async::CancellationToken cancel,
                                                domain::BatchSender out) {
  std::vector<std::string> skipped;
  domain::BatchReceiver inner;
  {
    PluginRegistry::View view = registry_->plugins();
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(std::max<std::size_t>(view.size(), 1));
    inner = std::move(rx);
    const bool empty = text::trim(query.text).empty();
    const domain::AlertSender& alerts = registry_->alerts();
    for (const auto& p : view) {
      bool ask = false;
      if (empty && !p->worker.home_queries()->snapshot().empty()) {
        ask = true;
      } else if (std::holds_alternative<Precheck::Skip>(p->worker.manifest()->precheck(query.text).verdict)) {
        if (!empty) skipped.push_back(p->name());
      } else {
        ask = true;  // the worker applies the gate again
      }
      if (!ask) continue;
      auto sent = p->worker.mailbox().try_send(Request{request::Query{query, p->query_timeout, tx}}, alerts);
      if (!sent && sent.error().kind == MailboxRefusal::Kind::Disconnected) {
        if (!p->not_running_reported.exchange(true)) {
          alerts.send(domain::PluginAlert::error(p->name(), "plugin is not running (failed to load? check the log)"));
        }
      }
    }
    // From here the inner queue ends when the last worker lets go of its clone.
    tx.reset();
  }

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
      if (!ready) co_return;  // every worker has answered
    }
    (void)co_await out.send(std::move(*ready));
  }
}

}  // namespace tarvell::plugins
