#pragma once
// The recents source ("recents"): on the empty query (the home view) the
// applications launched most, best first by the frecency boost; silent for
// every other query.
#include "domain/ports.h"
#include "search/app_cache.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tarvell::search {

// The live [home] settings, shared with the configuration watcher, which
// stores new values; each query reads them once at its start.
struct HomeSettings {
  std::atomic<std::size_t> count{8};
  std::atomic<bool> show_recents{true};
};

namespace recents_source {
// A usage key as an AppId: an optional "+" and a plain run of decimal digits
// that fits 64 bits.
std::optional<std::uint64_t> parse_app_key(std::string_view key);
}  // namespace recents_source

class RecentsSource final : public domain::ResultSource {
 public:
  RecentsSource(std::shared_ptr<domain::FrecencyStore> frecency, std::shared_ptr<AppCache> cache,
                std::shared_ptr<HomeSettings> settings)
      : frecency_(std::move(frecency)), cache_(std::move(cache)), settings_(std::move(settings)) {}

  std::string_view id() const override { return "recents"; }
  asio::awaitable<void> query(domain::SearchQuery query, async::CancellationToken cancel,
                              domain::BatchSender sender) override;

 private:
  std::shared_ptr<domain::FrecencyStore> frecency_;
  std::shared_ptr<AppCache> cache_;
  std::shared_ptr<HomeSettings> settings_;
};

}  // namespace tarvell::search
