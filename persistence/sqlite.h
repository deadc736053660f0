#pragma once
// A thin RAII layer over the SQLite C API: connections, statements (fresh or
// from a per-connection LRU cache), strict typed column reads and a
// transaction guard that rolls back unless committed.
#include "domain/error.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarvell::persistence {

using SqliteError = domain::SqliteError;
template <class T>
using SqlResult = std::expected<T, SqliteError>;

// The error of `rc` on `db`: SQLite's message for the connection when it has
// one for this code, else the generic text of the code.
SqliteError make_error(sqlite3* db, int rc);
// An error with no connection behind it (for example a failed open).
SqliteError make_error(int rc, std::string message);

class StatementCache;

// One prepared statement in use. Reset (and, when cached, its bindings
// cleared and handed back to the cache) on every exit.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, StatementCache* home, std::string sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* raw() const { return stmt_; }

  SqlResult<void> bind_int64(int index, std::int64_t value);
  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_null(int index);
  SqlResult<void> bind_optional_text(int index, const std::optional<std::string>& value);

  // true: a row is ready; false: the statement is done.
  SqlResult<bool> step();
  // Steps until done, ignoring rows.
  SqlResult<void> run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // Strict reads of the current row.
  int column_type(int col) const;
  SqlResult<std::string> text(int col) const;                    // TEXT only
  // TEXT only, without a copy: valid until the next step, reset or read of the column.
  SqlResult<std::string_view> text_view(int col) const;
  SqlResult<std::optional<std::string>> optional_text(int col) const;  // TEXT or NULL
  SqlResult<std::int64_t> int64(int col) const;                  // INTEGER only
  SqlResult<double> real(int col) const;                         // REAL or INTEGER

 private:
  void release();
  SqliteError error(int rc) const;
  SqliteError type_error(int col, const char* wanted) const;

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;
  std::string sql_;  // kept only for cached statements, the cache key
};

// LRU cache of prepared statements keyed by SQL text. A statement leaves the
// cache while in use and returns when its Statement goes away.
class StatementCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;
  explicit StatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // Takes the statement for `sql` out of the cache, or nullptr.
  sqlite3_stmt* take(const std::string& sql);
  // Puts a reset statement back as the most recently used one.
  void give_back(std::string sql, sqlite3_stmt* stmt);
  void clear();
  std::size_t size() const { return lru_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Entry = std::pair<std::string, sqlite3_stmt*>;
  std::size_t capacity_;
  std::list<Entry> lru_;  // front is the most recently used
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

struct ConnectionOptions {
  // Register our FTS5 "trigram" tokenizer (needed for remove_diacritics on
  // SQLite before 3.45). Off only in tests that need the plain library.
  bool register_fts_shim = true;
};

// One SQLite connection. Not thread-safe: the owner serialises use.
class Connection {
 public:
  // Opens read-write, created when missing, URI names accepted, SQLite's own
  // connection mutex off; busy timeout 3 s; the FTS shim registered.
  static SqlResult<std::unique_ptr<Connection>> open(const std::string& name,
                                                      ConnectionOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const { return db_; }
  // Runs one or more statements (sqlite3_exec).
  SqlResult<void> exec(const char* sql);
  SqlResult<Statement> prepare(std::string_view sql);
  SqlResult<Statement> prepare_cached(std::string_view sql);
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  StatementCache& cache() { return cache_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  StatementCache cache_;  // finalized before the connection closes
};

// "BEGIN DEFERRED" now; "ROLLBACK" on destruction unless committed.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  SqlResult<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace tarvell::persistence
