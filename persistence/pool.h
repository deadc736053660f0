#pragma once
// The handle to tarvell.db: a writer connection and a read-only reader
// connection, each behind its own mutex (one shared connection for the
// in-memory fallback), and the cancellable read of the file search.
#include "async/cancellation.h"
#include "persistence/sqlite.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarvell::persistence {

// A connection and the mutex that serialises its use.
class GuardedConnection {
 public:
  explicit GuardedConnection(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  class Lock {
   public:
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_; }
    Connection& get() const { return *conn_; }

   private:
    friend class GuardedConnection;
    Lock(std::unique_lock<std::timed_mutex> lock, Connection* conn)
        : lock_(std::move(lock)), conn_(conn) {}
    std::unique_lock<std::timed_mutex> lock_;
    Connection* conn_;
  };

  // Blocks until the connection is free. A transaction left open by a holder
  // that failed midway is rolled back first, so the connection is usable.
  Lock lock();
  // As lock(), but gives up (nullopt) once `cancel` is set while it waits:
  // a search that the next keystroke replaced leaves its thread at once
  // instead of queueing for the connection behind the others.
  std::optional<Lock> lock(const async::CancellationToken& cancel);

 private:
  Lock locked(std::unique_lock<std::timed_mutex> lock);

  std::timed_mutex mutex_;
  std::unique_ptr<Connection> conn_;
};

using ConnectionHandle = std::shared_ptr<GuardedConnection>;

struct DbOptions {
  // Off only in tests that need a connection without our trigram tokenizer.
  bool register_fts_shim = true;
};

// Cloneable; clones share the same connections, which close with the last.
class Db {
 public:
  static SqlResult<Db> open(const std::filesystem::path& path, DbOptions options = {});
  static SqlResult<Db> open_in_memory(DbOptions options = {});

  const ConnectionHandle& writer() const { return writer_; }
  const ConnectionHandle& reader() const { return reader_; }
  bool shared_connection() const { return writer_ == reader_; }

  // Runs `read` (Connection& -> SqlResult<R>, R a list type) on the reader
  // while watching `token`: an empty R when the token was or became
  // cancelled, otherwise the read's own outcome.
  template <class F>
  auto with_read_cancellable(const async::CancellationToken& token, F&& read) const
      -> std::invoke_result_t<F, Connection&>;

 private:
  Db(ConnectionHandle writer, ConnectionHandle reader)
      : writer_(std::move(writer)), reader_(std::move(reader)) {}
  ConnectionHandle writer_;
  ConnectionHandle reader_;
};

namespace detail {
// Installs a progress handler (every 1000 instructions) that interrupts the
// running statement once the token is cancelled; removes it when destroyed.
class ProgressGuard {
 public:
  ProgressGuard(Connection& conn, const async::CancellationToken& token);
  ~ProgressGuard();
  ProgressGuard(const ProgressGuard&) = delete;
  ProgressGuard& operator=(const ProgressGuard&) = delete;

 private:
  sqlite3* db_;
  async::CancellationToken token_;
};
}  // namespace detail

template <class F>
auto Db::with_read_cancellable(const async::CancellationToken& token, F&& read) const
    -> std::invoke_result_t<F, Connection&> {
  using Result = std::invoke_result_t<F, Connection&>;
  using Value = typename Result::value_type;
  if (token.is_cancelled()) return Value{};
  auto conn = reader_->lock(token);
  if (!conn || token.is_cancelled()) return Value{};
  Result result = [&] {
    detail::ProgressGuard guard(**conn, token);
    return std::forward<F>(read)(**conn);
  }();
  if (!result && result.error().primary == SQLITE_INTERRUPT && token.is_cancelled()) {
    return Value{};
  }
  return result;
}

}  // namespace tarvell::persistence
