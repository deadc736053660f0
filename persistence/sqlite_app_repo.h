/*
 * Splits each operation in two: an awaitable override that sends a job to the blocking pool, and a
 * static function that runs the SQL on a connection its caller has already locked.
 */
#pragma once
// The stored applications, in the table `applications` of tarvell.db.
#include "async/runtime.h"
#include "domain/ports.h"
#include "persistence/pool.h"

#include <memory>
#include <span>
#include <vector>

namespace tarvell::persistence {

class SqliteApplicationRepository final : public domain::ApplicationRepository {
 public:
  SqliteApplicationRepository(Db db, std::shared_ptr<async::BlockingPool> pool)
      : db_(std::move(db)), pool_(std::move(pool)) {}

  asio::awaitable<std::expected<void, domain::DomainError>> upsert(domain::Application app) override;
  asio::awaitable<std::expected<void, domain::DomainError>> upsert_all(
      std::vector<domain::Application> apps) override;
  asio::awaitable<std::expected<void, domain::DomainError>> remove(domain::AppId id) override;
  asio::awaitable<std::expected<std::vector<domain::Application>, domain::DomainError>> all()
      override;

  // The statements on a locked connection (the jobs above run these).
  static SqlResult<void> upsert_on(Connection& writer, std::span<const domain::Application> apps);
  // Succeeds also when no row has this id.
  static SqlResult<void> remove_on(Connection& writer, domain::AppId id);
  static SqlResult<std::vector<domain::Application>> all_on(Connection& reader);

  // Doubles as the cache key, so repeated upserts on one connection can reuse a prepared
  // statement.
  static const char* const kUpsertSql;

 private:
  // Copied into each job, so a job does not reach back through `this`.
  Db db_;
  std::shared_ptr<async::BlockingPool> pool_;
};

}  // namespace tarvell::persistence
