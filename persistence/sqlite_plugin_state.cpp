/*
 * Reads and writes plugin values in SQLite, checking the quotas in the same transaction as the
 * write. `get` uses a reader connection, `set` and `remove` use the writer, and each holds its
 * connection's lock until it returns. SQLite errors become storage errors through `to_domain` or
 * `storage_error`, while a refused quota is reported as invalid input, so callers can tell a full
 * store from a failing one.
 */
#include "persistence/sqlite_plugin_state.h"

#include "persistence/job.h"

#include <fmt/format.h>

#include <limits>

namespace tarvell::persistence {

using domain::DomainError;

namespace {

// Adds without wrapping: a sum past the 64-bit range becomes the largest value, which the size
// check in `set` refuses. Wrapped, the maximum plus 10 would come out as 9 and pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

template <class T>
std::expected<T, DomainError> to_domain(SqlResult<T> r) {
  if (!r) return std::unexpected(storage_error(std::move(r.error())));
  // A void result has no value to move out, so success is an empty expected.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

std::expected<std::optional<std::string>, DomainError> SqlitePluginState::get(
    std::string_view plugin, std::string_view key) {
  auto conn = db_.reader()->lock();
  // The lambda returns SQLite errors as they are, so they are converted in one place.
  return to_domain([&]() -> SqlResult<std::optional<std::string>> {
    auto stmt = conn->prepare("SELECT value FROM plugin_state WHERE plugin = ?1 AND key = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_text(1, plugin); !r) return std::unexpected(r.error());
    if (auto r = stmt->bind_text(2, key); !r) return std::unexpected(r.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // A missing key is a normal empty answer, not an error; a stored value of the wrong type fails
    // in `text` below.
    if (!*row) return std::optional<std::string>{};
    auto value = stmt->text(0);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::string>(std::move(*value));
  }());
}

std::expected<void, DomainError> SqlitePluginState::set(std::string_view plugin,
                                                        std::string_view key,
                                                        std::string_view value) {
  // Held from the count to the commit, so two threads can't both see 1023 other keys and each add
  // one.
  auto conn = db_.writer()->lock();
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(storage_error(std::move(tx.error())));
  std::int64_t others = 0;
  std::int64_t other_bytes = 0;
  {
    // The key being set is left out of both figures, as its old value is about to be replaced. The
    // cast makes LENGTH count bytes, not characters, and COALESCE turns the NULL that SUM gives
    // over no rows into 0, because the strict `int64` getter refuses NULL.
    auto stmt = conn->prepare(
        "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(value AS BLOB))), 0)\n"
        "FROM plugin_state WHERE plugin = ?1 AND key != ?2");
    if (!stmt) return std::unexpected(storage_error(std::move(stmt.error())));
    if (auto r = stmt->bind_text(1, plugin); !r) return std::unexpected(storage_error(r.error()));
    if (auto r = stmt->bind_text(2, key); !r) return std::unexpected(storage_error(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(storage_error(std::move(row.error())));
    if (*row) {
      auto n = stmt->int64(0);
      if (!n) return std::unexpected(storage_error(std::move(n.error())));
      auto bytes = stmt->int64(1);
      if (!bytes) return std::unexpected(storage_error(std::move(bytes.error())));
      others = *n;
      other_bytes = *bytes;
    }
  }
  // Every early return below rolls the transaction back through its guard.
  if (others >= 0 && static_cast<std::uint64_t>(others) >= kMaxKeys) {
    return std::unexpected(DomainError::invalid_input(
        fmt::format("tarvell.store: plugin key limit of {} keys reached", kMaxKeys)));
  }
  // A total equal to the limit passes: 8388600 bytes in other keys leave room for a value of 8
  // bytes, not 9.
  const std::uint64_t total = saturating_add(
      other_bytes < 0 ? 0 : static_cast<std::uint64_t>(other_bytes), value.size());
  if (total > kMaxValueBytes) {
    return std::unexpected(DomainError::invalid_input(
        fmt::format("tarvell.store: plugin value size limit of {} bytes exceeded", kMaxValueBytes)));
  }
  {
    // One statement serves new and existing keys. The time is stored as milliseconds since the
    // Unix epoch, worked out from SQLite's Julian day.
    auto stmt = conn->prepare(
        "INSERT INTO plugin_state(plugin, key, value, updated_at)\n"
        "VALUES (?1, ?2, ?3, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))\n"
        "ON CONFLICT(plugin, key) DO UPDATE SET\n"
        "value = excluded.value, updated_at = excluded.updated_at");
    if (!stmt) return std::unexpected(storage_error(std::move(stmt.error())));
    if (auto r = stmt->bind_text(1, plugin); !r) return std::unexpected(storage_error(r.error()));
    if (auto r = stmt->bind_text(2, key); !r) return std::unexpected(storage_error(r.error()));
    if (auto r = stmt->bind_text(3, value); !r) return std::unexpected(storage_error(r.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(storage_error(r.error()));
  }
  // The commit can fail too, and its result is what the caller gets.
  return to_domain(tx->commit());
}

std::expected<void, DomainError> SqlitePluginState::remove(std::string_view plugin,
                                                           std::string_view key) {
  auto conn = db_.writer()->lock();
  return to_domain([&]() -> SqlResult<void> {
    // Deleting an absent key changes no rows and still succeeds.
    auto stmt = conn->prepare("DELETE FROM plugin_state WHERE plugin = ?1 AND key = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_text(1, plugin); !r) return r;
    if (auto r = stmt->bind_text(2, key); !r) return r;
    return stmt->run();
  }());
}

}  // namespace tarvell::persistence
