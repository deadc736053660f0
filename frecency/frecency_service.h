#pragma once
// Launch history in the ranking: a cache of every usage row over an inner
// FrecencyStore, the frecency blend of result rows, and launch recording.
#include "async/mutex.h"
#include "domain/ports.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvell::frecency {

struct UsageKey {
  domain::UsageKind kind = domain::UsageKind::App;
  std::string key;
  bool operator==(const UsageKey&) const = default;
};

struct UsageKeyHash {
  std::size_t operator()(const UsageKey& k) const noexcept {
    const std::size_t h = std::hash<std::string>{}(k.key);
    return h ^ (static_cast<std::size_t>(k.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// App rows: the decimal AppId; file rows: the path as lossy UTF-8 text;
// plugin rows have no launch history.
std::optional<UsageKey> usage_key(const domain::RankedItem& item);

class FrecencyService final : public domain::FrecencyStore {
 public:
  explicit FrecencyService(std::shared_ptr<domain::FrecencyStore> inner)
      : inner_(std::move(inner)) {}

  // Loads the cache from the inner store once (retried after a failure).
  asio::awaitable<std::expected<void, domain::DomainError>> ensure_loaded();

  // The blend: every row's score mixed with its frecency boost, then the
  // rows sorted stably by score, highest first. `rows` belongs to the caller,
  // who must keep it alive until the operation ends (await it directly). On
  // an error the rows are left as they came.
  asio::awaitable<std::expected<void, domain::DomainError>> apply(
      std::vector<domain::RankedResult>& rows);

  // FrecencyStore
  asio::awaitable<std::expected<void, domain::DomainError>> record(domain::UsageKind kind,
                                                                    std::string key) override;
  asio::awaitable<std::expected<float, domain::DomainError>> boost(domain::UsageKind kind,
                                                                   std::string key) override;
  asio::awaitable<std::expected<std::vector<domain::UsageEntry>, domain::DomainError>> top(
      std::optional<domain::UsageKind> kind, std::size_t limit) override;

 private:
  struct Entry {
    std::uint64_t launches = 0;
    std::int64_t last_launch = 0;
  };
  using Map = std::unordered_map<UsageKey, Entry, UsageKeyHash>;

  std::shared_ptr<domain::FrecencyStore> inner_;
  async::AsyncRwLock lock_;
  std::optional<Map> cache_;  // guarded by lock_; absent until the first load
};

}  // namespace tarvell::frecency
