/*
 * Keeps a short history of queries per plugin, where the rowid carries the order: a repeated query
 * is deleted and inserted again, which moves it to the front. Recording does this and the cut to
 * `keep` rows in one transaction on the writer connection; reading lists rowids downwards on the
 * reader connection. The coroutines wrap these steps in jobs for the pool.
 */
#include "persistence/sqlite_plugin_calls.h"

#include "base/text.h"
#include "persistence/job.h"

#include <algorithm>
#include <limits>

namespace tarvell::persistence {

using domain::DomainError;

namespace {
// Both users bind the result to a LIMIT, where SQLite takes a negative number as no limit. A bare
// cast would turn the largest unsigned value into -1.
std::int64_t clamp_count(std::uint64_t n) {
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(n, max));
}
}  // namespace

SqlResult<void> SqlitePluginCalls::record_on(Connection& writer, const std::string& plugin,
                                             std::string_view query, std::uint64_t keep) {
  // The delete and the insert use the same trimmed text, so calls that differ only in what trim
  // removes share one row.
  const std::string_view trimmed = text::trim(query);
  auto tx = Transaction::begin(writer);
  if (!tx) return std::unexpected(std::move(tx.error()));
  {
    // Deleting first, rather than updating in place, lets the insert take a fresh rowid above
    // those present. Each statement has its own block, so it is destroyed before the next one is
    // prepared and before the commit.
    auto del = writer.prepare("DELETE FROM plugin_calls WHERE plugin = ?1 AND query = ?2");
    if (!del) return std::unexpected(std::move(del.error()));
    if (auto r = del->bind_text(1, plugin); !r) return r;
    if (auto r = del->bind_text(2, trimmed); !r) return r;
    if (auto r = del->run(); !r) return r;
  }
  {
    auto ins = writer.prepare(
        "INSERT INTO plugin_calls(plugin, query, last_used)\n"
        "VALUES (?1, ?2, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))");
    if (!ins) return std::unexpected(std::move(ins.error()));
    if (auto r = ins->bind_text(1, plugin); !r) return r;
    if (auto r = ins->bind_text(2, trimmed); !r) return r;
    if (auto r = ins->run(); !r) return r;
  }
  {
    // Runs after the insert so that the new row counts towards `keep`. With rowids 4, 7 and 9 and
    // keep 2, row 4 goes; with keep 0 the new row goes too. Both levels filter on the plugin, so
    // the rows of others stay.
    auto trim = writer.prepare(
        "DELETE FROM plugin_calls WHERE plugin = ?1 AND rowid NOT IN (\n"
        "SELECT rowid FROM plugin_calls WHERE plugin = ?1\n"
        "ORDER BY rowid DESC LIMIT ?2)");
    if (!trim) return std::unexpected(std::move(trim.error()));
    if (auto r = trim->bind_text(1, plugin); !r) return r;
    if (auto r = trim->bind_int64(2, clamp_count(keep)); !r) return r;
    if (auto r = trim->run(); !r) return r;
  }
  // Reached only when all three statements succeeded; each earlier return leaves without
  // committing.
  return tx->commit();
}

SqlResult<std::vector<std::string>> SqlitePluginCalls::recent_on(Connection& reader,
                                                                 const std::string& plugin,
                                                                 std::uint64_t limit) {
  // Sorts by rowid, as the trimming does, and not by last_used, so a clock set back does not
  // change the order. A plugin without rows gives an empty list, not an error.
  auto stmt = reader.prepare(
      "SELECT query FROM plugin_calls WHERE plugin = ?1\n"
      "ORDER BY rowid DESC LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(1, plugin); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind_int64(2, clamp_count(limit)); !r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto q = stmt->text(0);
    if (!q) return std::unexpected(std::move(q.error()));
    out.push_back(std::move(*q));
  }
  return out;
}

asio::awaitable<std::expected<void, DomainError>> SqlitePluginCalls::record(std::string plugin,
                                                                             std::string query,
                                                                             std::size_t keep) {
  // The job owns both strings, so the view of the query that record_on takes stays valid for the
  // whole call.
  auto job = [db = db_, plugin = std::move(plugin), query = std::move(query),
                                     keep]() -> SqlResult<void> {
    auto conn = db.writer()->lock();
    return record_on(*conn, plugin, query, keep);
  };
  co_return co_await run_job(pool_, std::move(job));
}

asio::awaitable<std::expected<std::vector<std::string>, DomainError>> SqlitePluginCalls::recent(
    std::string plugin, std::size_t limit) {
  auto job = [db = db_, plugin = std::move(plugin), limit]() -> SqlResult<std::vector<std::string>> {
        auto conn = db.reader()->lock();
        return recent_on(*conn, plugin, limit);
      };
  co_return co_await run_job(pool_, std::move(job));
}

}  // namespace tarvell::persistence
