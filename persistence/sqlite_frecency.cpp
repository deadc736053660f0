/*
 * Counts launches per kind and key in the table `usage` and turns a stored count and time into a
 * factor from 0 to 1. The coroutines only pack their arguments into a job for run_job and the
 * pool; the job locks a connection and calls the static `_on` method that holds the SQL. Writes go
 * through the writer connection, reads through the reader. Ranking by top_on uses the raw columns,
 * while boost_on goes through frecency_boost.
 */
#include "persistence/sqlite_frecency.h"

#include "persistence/job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace tarvell::persistence {

using domain::DomainError;
using domain::UsageEntry;
using domain::UsageKind;

// A difference can only overflow when the operands differ in sign, so the sign of b alone tells
// which end was passed: taking away a negative b runs off the top, a positive b off the bottom.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

float frecency_boost(std::uint64_t launches, std::int64_t last_launch, std::int64_t now) {
  const float n = static_cast<float>(launches);
  // Adding 1 makes zero launches give ln 1 = 0, so the whole boost is 0 whatever the age. Ten
  // launches give 2.398 / 5 = 0.4796; the cap is reached between 147 launches (0.9994) and 148.
  const float frequency = std::min(std::log(n + 1.0f) / 5.0f, 1.0f);
  // Without the floor at 0, a last launch in the future would give a positive exponent and a
  // recency above 1.
  const std::int64_t age = std::max<std::int64_t>(saturating_sub(now, last_launch), 0);
  // At 30 days the exponent is -1, so recency is 0.3679 * 0.5 + 0.5 = 0.684; ten launches then
  // give about 0.328. Age alone can halve a boost but not erase it.
  const float recency = std::exp(static_cast<float>(age) / -86400.0f / 30.0f) * 0.5f + 0.5f;
  return frequency * recency;
}

std::int64_t unix_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

SqlResult<void> SqliteFrecencyStore::record_on(Connection& writer, UsageKind kind,
                                               const std::string& key) {
  // Insert and increment are one statement, so no count is lost between a read and a write. The
  // conflict clause needs a unique index or primary key on (kind, key); without one the statement
  // does not prepare.
  auto stmt = writer.prepare(
      "INSERT INTO usage(kind, key, launches, last_launch)\n"
      "VALUES (?1, ?2, 1, strftime('%s','now'))\n"
      "ON CONFLICT(kind, key) DO UPDATE SET\n"
      "launches = launches + 1,\n"
      "last_launch = strftime('%s','now')");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(1, domain::to_key(kind)); !r) return r;
  if (auto r = stmt->bind_text(2, key); !r) return r;
  return stmt->run();
}

SqlResult<float> SqliteFrecencyStore::boost_on(Connection& reader, UsageKind kind,
                                               const std::string& key) {
  auto stmt = reader.prepare(
      "SELECT COALESCE(launches, 0), COALESCE(last_launch, 0)\n"
      "FROM usage WHERE kind = ?1 AND key = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(1, domain::to_key(kind)); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind_text(2, key); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // COALESCE covers NULL columns, not an absent row, so a key that was not recorded is answered
  // here with 0 instead of an error.
  if (!*row) return 0.0f;
  auto launches = stmt->int64(0);
  if (!launches) return std::unexpected(std::move(launches.error()));
  auto last = stmt->int64(1);
  if (!last) return std::unexpected(std::move(last.error()));
  return frecency_boost(UsageEntry::launches_from_stored(*launches), *last, unix_now());
}

SqlResult<std::vector<UsageEntry>> SqliteFrecencyStore::top_on(Connection& reader,
                                                               std::optional<UsageKind> kind,
                                                               std::uint64_t limit) {
  // Order is by launch count, with the later launch first among equals, and not by the decayed
  // boost. A NULL bound to ?2 switches the kind filter off.
  auto stmt = reader.prepare(
      "SELECT kind, key, launches, COALESCE(last_launch, 0) FROM usage\n"
      "WHERE ?2 IS NULL OR kind = ?2\n"
      "ORDER BY launches DESC, last_launch DESC\n"
      "LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite reads a negative LIMIT as no limit, and a plain cast of the largest unsigned value
  // would give -1. Clamping keeps the bound non-negative.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (auto r = stmt->bind_int64(1, static_cast<std::int64_t>(std::min(limit, max))); !r) {
    return std::unexpected(r.error());
  }
  if (kind) {
    if (auto r = stmt->bind_text(2, domain::to_key(*kind)); !r) return std::unexpected(r.error());
  } else {
    if (auto r = stmt->bind_null(2); !r) return std::unexpected(r.error());
  }
  std::vector<UsageEntry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto kind_text = stmt->text(0);
    if (!kind_text) return std::unexpected(std::move(kind_text.error()));
    auto key = stmt->text(1);
    if (!key) return std::unexpected(std::move(key.error()));
    auto launches = stmt->int64(2);
    if (!launches) return std::unexpected(std::move(launches.error()));
    auto last = stmt->int64(3);
    if (!last) return std::unexpected(std::move(last.error()));
    auto k = domain::usage_kind_from_key(*kind_text);
    if (!k) continue;  // written by some other tool; it still took a place of the limit
    out.push_back(UsageEntry{std::move(*key), UsageEntry::launches_from_stored(*launches), *last, *k});
  }
  return out;
}

asio::awaitable<std::expected<void, DomainError>> SqliteFrecencyStore::record(UsageKind kind,
                                                                               std::string key) {
  // The job owns its key and its own copy of the Db handle, so it uses neither this store nor the
  // coroutine's parameters while it runs. `conn` holds the lock until record_on has returned and
  // its statement is gone.
  auto job = [db = db_, kind, key = std::move(key)]() -> SqlResult<void> {
    auto conn = db.writer()->lock();
    return record_on(*conn, kind, key);
  };
  co_return co_await run_job(pool_, std::move(job));
}

asio::awaitable<std::expected<float, DomainError>> SqliteFrecencyStore::boost(UsageKind kind,
                                                                              std::string key) {
  auto job = [db = db_, kind, key = std::move(key)]() -> SqlResult<float> {
    auto conn = db.reader()->lock();
    return boost_on(*conn, kind, key);
  };
  co_return co_await run_job(pool_, std::move(job));
}

asio::awaitable<std::expected<std::vector<UsageEntry>, DomainError>> SqliteFrecencyStore::top(
    std::optional<UsageKind> kind, std::size_t limit) {
  auto job = [db = db_, kind, limit]() -> SqlResult<std::vector<UsageEntry>> {
        auto conn = db.reader()->lock();
        return top_on(*conn, kind, static_cast<std::uint64_t>(limit));
      };
  co_return co_await run_job(pool_, std::move(job));
}

}  // namespace tarvell::persistence
