#pragma once
// The result source through which plugin answers reach a search: fans one
// query out to the plugins' workers and forwards each worker's batch, under
// that plugin's name, until every worker has answered or the query is cancelled.
#include "domain/ports.h"
#include "plugins/registry.h"

#include <memory>
#include <string_view>

namespace tarvell::plugins {

class PluginResultSource final : public domain::ResultSource {
 public:
  explicit PluginResultSource(std::shared_ptr<PluginRegistry> registry) : registry_(std::move(registry)) {}

  std::string_view id() const override { return "plugins"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender out) override;

 private:
  std::shared_ptr<PluginRegistry> registry_;
};

}  // namespace tarvell::plugins
