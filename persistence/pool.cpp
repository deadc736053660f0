/*
 * Opens and migrates the database, hands out its connections under a mutex and lets a cancelled
 * token stop a running statement. Both ways of locking end in locked(), which clears a leftover
 * transaction before the caller sees the connection. A file gets two connections, an in-memory
 * database one in both roles.
 */
#include "persistence/pool.h"

#include "persistence/migrations.h"

#include <chrono>

namespace tarvell::persistence {

namespace {
// How often a cancellable wait for a connection looks at its token.
constexpr std::chrono::milliseconds kCancelPoll{5};
}  // namespace

GuardedConnection::Lock GuardedConnection::lock() { return locked(std::unique_lock(mutex_)); }

std::optional<GuardedConnection::Lock> GuardedConnection::lock(const async::CancellationToken& cancel) {
  std::unique_lock lock(mutex_, std::defer_lock);
  // The token is looked at only after a failed 5 ms attempt, so a free connection is returned even
  // for a cancelled token; callers check again afterwards.
  while (!lock.try_lock_for(kCancelPoll)) {
    if (cancel.is_cancelled()) return std::nullopt;
  }
  return locked(std::move(lock));
}

GuardedConnection::Lock GuardedConnection::locked(std::unique_lock<std::timed_mutex> lock) {
  if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  return Lock(std::move(lock), conn_.get());
}

SqlResult<Db> Db::open(const std::filesystem::path& path, DbOptions options) {
  const ConnectionOptions copts{.register_fts_shim = options.register_fts_shim};
  auto writer = Connection::open(path.string(), copts);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto r = migrations::run(**writer); !r) return std::unexpected(std::move(r.error()));
  // Opened after the migrations, so the reader finds the finished schema and a file already in WAL
  // mode.
  auto reader = Connection::open(path.string(), copts);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (auto r = (*reader)->exec("PRAGMA query_only = ON"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return Db(std::make_shared<GuardedConnection>(std::move(*writer)),
            std::make_shared<GuardedConnection>(std::move(*reader)));
}

SqlResult<Db> Db::open_in_memory(DbOptions options) {
  const ConnectionOptions copts{.register_fts_shim = options.register_fts_shim};
  auto conn = Connection::open(":memory:", copts);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = migrations::run(**conn); !r) return std::unexpected(std::move(r.error()));
  auto handle = std::make_shared<GuardedConnection>(std::move(*conn));
  // Each ":memory:" connection has a database of its own, so both roles share one. A thread
  // holding the writer must not lock the reader here: it is the same mutex.
  return Db(handle, handle);
}

namespace detail {

namespace {
int progress_callback(void* p) {
  // A nonzero result makes SQLite stop the statement with SQLITE_INTERRUPT.
  return static_cast<const async::CancellationToken*>(p)->is_cancelled() ? 1 : 0;
}
}  // namespace

ProgressGuard::ProgressGuard(Connection& conn, const async::CancellationToken& token)
    : db_(conn.raw()), token_(token) {
  // SQLite keeps the address of the member `token_`, so the handler must be removed before this
  // object goes.
  sqlite3_progress_handler(db_, 1000, progress_callback, &token_);
}

ProgressGuard::~ProgressGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

}  // namespace detail

}  // namespace tarvell::persistence
