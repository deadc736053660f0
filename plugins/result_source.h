#pragma once
// The result source through which plugin answers reach a search: fans one
// query out to the plugins' workers and forwards each worker's batch, under
// that plugin's name, until every worker has answered or run out of time, or
// the query is cancelled. A plugin that has not answered when its request's
// deadline (plus a small grace) has passed is reported by an empty batch, so
// no stuck plugin holds the query open; its late answer is dropped. The
// deadline runs from when the worker begins the query; a query its worker
// never begins is given up kQueueAllowance later than one begun at once,
// unless the worker is stuck in an earlier request past that request's own
// deadline and grace (a long C call runs no hook): then at the query's own
// deadline and grace, and the first such find raises the stall alert.
#include "domain/ports.h"
#include "plugins/registry.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace tarvell::plugins {

class PluginResultSource final : public domain::ResultSource {
 public:
  explicit PluginResultSource(std::shared_ptr<PluginRegistry> registry) : registry_(std::move(registry)) {}

  // Time allowed past a request's deadline for the batch to reach us.
  static constexpr auto kDeliveryGrace = std::chrono::milliseconds(250);
  // Time a query may wait for its worker to begin it (a plugin still
  // loading, whose own load deadline is 2 s, or an earlier request), on top
  // of the request's own time.
  static constexpr auto kQueueAllowance = std::chrono::seconds(2);

  std::string_view id() const override { return "plugins"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender out) override;

 private:
  std::shared_ptr<PluginRegistry> registry_;
};

}  // namespace tarvell::plugins
