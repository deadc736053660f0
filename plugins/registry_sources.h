#pragma once
// Three result sources that make rows from what the registry already knows,
// without asking any worker: open a prefix-triggered plugin by its name
// ("plugin-launcher"), the plugins' manifest commands ("commands"), and the
// search targets the plugins harvested at start ("targets").
#include "domain/ports.h"
#include "plugins/registry.h"

#include <memory>
#include <string_view>

namespace tarvell::plugins {

// Score of a row in a name band: offset + width x q, each step in 32-bit floats.
float band_score(int band, float q);

class PluginPrefixSource final : public domain::ResultSource {
 public:
  explicit PluginPrefixSource(std::shared_ptr<PluginRegistry> registry) : registry_(std::move(registry)) {}
  std::string_view id() const override { return "plugin-launcher"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender out) override;
  // The rows of one query, in registry order.
  std::vector<domain::RankedResult> rows(const domain::SearchQuery& query) const;

 private:
  std::shared_ptr<PluginRegistry> registry_;
};

class CommandResultSource final : public domain::ResultSource {
 public:
  explicit CommandResultSource(std::shared_ptr<PluginRegistry> registry) : registry_(std::move(registry)) {}
  std::string_view id() const override { return "commands"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender out) override;
  std::vector<domain::RankedResult> rows(const domain::SearchQuery& query) const;

 private:
  std::shared_ptr<PluginRegistry> registry_;
};

class TargetResultSource final : public domain::ResultSource {
 public:
  explicit TargetResultSource(std::shared_ptr<PluginRegistry> registry) : registry_(std::move(registry)) {}
  std::string_view id() const override { return "targets"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender out) override;
  std::vector<domain::RankedResult> rows(const domain::SearchQuery& query) const;

 private:
  std::shared_ptr<PluginRegistry> registry_;
};

}  // namespace tarvell::plugins
