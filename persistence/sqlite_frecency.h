#pragma once
// Launch usage per application and file, in the table `usage`, and the
// frecency boost computed from it.
#include "async/runtime.h"
#include "domain/ports.h"
#include "persistence/pool.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tarvell::persistence {

// ln(launches + 1) / 5 capped at 1, times a recency that falls from 1 to 0.5
// with a 30-day scale; all in 32-bit floats. A last launch in the future
// counts as now.
float frecency_boost(std::uint64_t launches, std::int64_t last_launch, std::int64_t now);

// The system clock in whole seconds since the Unix epoch; 0 before it.
std::int64_t unix_now();

// a - b, saturating at the ends of the signed 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

class SqliteFrecencyStore final : public domain::FrecencyStore {
 public:
  SqliteFrecencyStore(Db db, std::shared_ptr<async::BlockingPool> pool)
      : db_(std::move(db)), pool_(std::move(pool)) {}

  asio::awaitable<std::expected<void, domain::DomainError>> record(domain::UsageKind kind,
                                                                    std::string key) override;
  asio::awaitable<std::expected<float, domain::DomainError>> boost(domain::UsageKind kind,
                                                                   std::string key) override;
  asio::awaitable<std::expected<std::vector<domain::UsageEntry>, domain::DomainError>> top(
      std::optional<domain::UsageKind> kind, std::size_t limit) override;

  static SqlResult<void> record_on(Connection& writer, domain::UsageKind kind, const std::string& key);
  static SqlResult<float> boost_on(Connection& reader, domain::UsageKind kind, const std::string& key);
  static SqlResult<std::vector<domain::UsageEntry>> top_on(Connection& reader,
                                                           std::optional<domain::UsageKind> kind,
                                                           std::uint64_t limit);

 private:
  Db db_;
  std::shared_ptr<async::BlockingPool> pool_;
};

}  // namespace tarvell::persistence
