/*
 * Declares a store with two layers: coroutines that run their work as jobs on a blocking pool, and
 * static methods that do the SQL at once on a connection given by the caller.
 */
#pragma once
// The recent queries each plugin was called with, newest first, in the table
// `plugin_calls`; at most `keep` per plugin.
#include "async/runtime.h"
#include "domain/ports.h"
#include "persistence/pool.h"

#include <memory>
#include <string>
#include <vector>

namespace tarvell::persistence {

class SqlitePluginCalls final : public domain::PluginCallHistory {
 public:
  SqlitePluginCalls(Db db, std::shared_ptr<async::BlockingPool> pool)
      : db_(std::move(db)), pool_(std::move(pool)) {}

  asio::awaitable<std::expected<void, domain::DomainError>> record(std::string plugin,
                                                                    std::string query,
                                                                    std::size_t keep) override;
  asio::awaitable<std::expected<std::vector<std::string>, domain::DomainError>> recent(
      std::string plugin, std::size_t limit) override;

  // Blocks the calling thread and takes no lock itself; record() calls it with the writer locked.
  // It begins and commits its own transaction.
  static SqlResult<void> record_on(Connection& writer, const std::string& plugin,
                                   std::string_view query, std::uint64_t keep);
  static SqlResult<std::vector<std::string>> recent_on(Connection& reader,
                                                       const std::string& plugin,
                                                       std::uint64_t limit);

 private:
  // Copied into each job, so a job does not need this object to reach the database.
  Db db_;
  std::shared_ptr<async::BlockingPool> pool_;
};

}  // namespace tarvell::persistence
