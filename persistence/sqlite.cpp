/*
 * Turns SQLite's result codes and raw handles into std::expected values and objects that clean up
 * after themselves. Work starts at Connection::open. The connection hands out a Statement, which
 * is bound, stepped, and read column by column. A cached statement moves out of the connection's
 * StatementCache while in use and back when its Statement is released, so Statements must be
 * destroyed before their Connection. Transaction brackets such work with BEGIN and COMMIT or
 * ROLLBACK on the same connection.
 */
#include "persistence/sqlite.h"

#include "persistence/fts_shim.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

namespace tarvell::persistence {

// The low byte of a result code is its primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff gives
// 19 (SQLITE_CONSTRAINT). Call this before anything else runs on `db`, since a later call can
// replace the message.
SqliteError make_error(sqlite3* db, int rc) {
  SqliteError e;
  e.primary = rc & 0xff;
  e.extended = rc;
  const char* msg = nullptr;
  if (db != nullptr) {
    // Only trust the connection's message when it describes this failure.
    if (sqlite3_extended_errcode(db) == rc || sqlite3_errcode(db) == (rc & 0xff)) {
      e.extended = sqlite3_extended_errcode(db);
      msg = sqlite3_errmsg(db);
    }
  }
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  e.message = msg != nullptr ? msg : "unknown error";
  return e;
}

SqliteError make_error(int rc, std::string message) {
  SqliteError e;
  e.primary = rc & 0xff;
  e.extended = rc;
  // An empty message asks for SQLite's generic text for the code.
  e.message = message.empty() ? std::string(sqlite3_errstr(rc)) : std::move(message);
  return e;
}

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3_stmt* stmt, StatementCache* home, std::string sql)
    : stmt_(stmt), home_(home), sql_(std::move(sql)) {}

// The source is left with a null stmt_, so its destructor does nothing and the handle has one
// owner. The SQL text travels along because it is the key for the return to the cache.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back to its cache or is finalized first; overwriting stmt_
    // would leak it.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Safe to repeat: stmt_ is nulled before anything else, so a second call returns at once.
void Statement::release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* s = std::exchange(stmt_, nullptr);
  if (home_ != nullptr) {
    // The reset ends a query that was left halfway, and bindings survive a reset, so they need
    // their own call. Without both, the next user of the cached statement could inherit an open
    // cursor or old values.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // From here the cache owns the handle and may finalize it at once, so it must not be touched
    // again.
    home_->give_back(std::move(sql_), s);
    home_ = nullptr;
  } else {
    sqlite3_finalize(s);
  }
}

SqliteError Statement::error(int rc) const { return make_error(sqlite3_db_handle(stmt_), rc); }

SqliteError Statement::type_error(int col, const char* wanted) const {
  // Indexed by SQLite's type codes, 1 (INTEGER) to 5 (NULL); slot 0 only fills the gap. A blob
  // read as text from column 0 gives "invalid column type BLOB at index 0 (path), expected TEXT".
  static constexpr const char* kNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  const int t = sqlite3_column_type(stmt_, col);
  const char* got = (t >= 1 && t <= 5) ? kNames[t] : "unknown";
  const char* name = sqlite3_column_name(stmt_, col);
  return make_error(SQLITE_MISMATCH,
                    fmt::format("invalid column type {} at index {} ({}), expected {}", got, col,
                                name != nullptr ? name : "?", wanted));
}

// Parameter indexes start at 1, while the column indexes of the read methods start at 0. SQLite
// refuses to bind on a statement that has been stepped and not yet reset.
SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  // The length is passed as an int. A larger size could turn negative in the cast, and SQLite
  // reads a negative length as "up to the terminating nul".
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(make_error(SQLITE_TOOBIG, ""));
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers may pass a view of a
  // temporary string.
  const int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// A present but empty string is bound as empty text; only nullopt becomes NULL.
SqlResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

void Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the error of the last step, which step()
  // has already returned.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

SqlResult<std::string> Statement::text(int col) const {
  // The type is checked before sqlite3_column_text, which would convert a number to text and leave
  // the column's reported type undefined.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return std::unexpected(type_error(col, "TEXT"));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked after the text call, so it counts the bytes of the UTF-8 form. Building the string from
  // this length keeps embedded nuls.
  const int n = sqlite3_column_bytes(stmt_, col);
  // The column is known to be TEXT, so a null pointer here means that memory ran out.
  if (p == nullptr) return std::unexpected(error(SQLITE_NOMEM));
  return std::string(p, static_cast<std::size_t>(n));
}

SqlResult<std::string_view> Statement::text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return std::unexpected(type_error(col, "TEXT"));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::unexpected(error(SQLITE_NOMEM));
  return std::string_view(p, static_cast<std::size_t>(n));
}

SqlResult<std::optional<std::string>> Statement::optional_text(int col) const {
  // NULL is the one extra type accepted; the rest goes through text(), which rejects numbers and
  // blobs.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(col);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

SqlResult<std::int64_t> Statement::int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return std::unexpected(type_error(col, "INTEGER"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

SqlResult<double> Statement::real(int col) const {
  const int t = sqlite3_column_type(stmt_, col);
  // Integers are accepted because they convert to double, though beyond 2^53 they may be rounded.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(type_error(col, "REAL"));
  return sqlite3_column_double(stmt_, col);
}

// ---------------------------------------------------------------------------
// StatementCache

sqlite3_stmt* StatementCache::take(const std::string& sql) {
  // Ownership passes to the caller. Since the entry is gone while in use, a second request for the
  // same SQL misses and prepares another copy, which give_back later drops.
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  sqlite3_stmt* s = it->second->second;
  // The list node goes first because its position is read from the index entry, which the next
  // line destroys.
  lru_.erase(it->second);
  index_.erase(it);
  return s;
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* stmt) {
  if (capacity_ == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  if (auto it = index_.find(sql); it != index_.end()) {
    // The same text was prepared twice at once; keep one copy.
    sqlite3_finalize(stmt);
    // Splicing relinks the node without invalidating iterators, so the one stored in index_ stays
    // correct.
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(std::move(sql), stmt);
  // `sql` has been moved from, so the key is copied from the new list node.
  index_.emplace(lru_.front().first, lru_.begin());
  // Evicts from the least recently used end: with a capacity of 32, returning a 33rd distinct text
  // finalizes the oldest one. The index entry is erased while `last` still refers to a live node.
  while (lru_.size() > capacity_) {
    auto& last = lru_.back();
    index_.erase(last.first);
    sqlite3_finalize(last.second);
    lru_.pop_back();
  }
}

void StatementCache::clear() {
  for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
  lru_.clear();
  index_.clear();
}

// ---------------------------------------------------------------------------
// Connection

namespace {

// Process-wide settings, made before SQLite initialises (it ignores them
// afterwards). Its memory statistics take one global mutex around every
// allocation, which serialises all connections of the process on it, and
// nothing here reads them (no sqlite3_memory_used, no soft heap limit).
void configure_library() {
  static std::once_flag once;
  // sqlite3_config is not thread-safe, so simultaneous first opens meet in call_once. If it fails,
  // SQLite keeps its default and works as before, so the result is dropped.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

SqlResult<std::unique_ptr<Connection>> Connection::open(const std::string& name,
                                                        ConnectionOptions options) {
  // Must come before sqlite3_open_v2, which initialises the library.
  configure_library();
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It carries the message, so the error is built
    // before the handle is closed; closing null does nothing.
    SqliteError e = db != nullptr ? make_error(db, rc) : make_error(rc, "");
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on calls return detailed codes, such as 2067 where they would otherwise return 19.
  sqlite3_extended_result_codes(db, 1);
  // The connection owns `db` from this point, so the early returns below close it.
  std::unique_ptr<Connection> conn(new Connection(db));
  if (const int brc = sqlite3_busy_timeout(db, 3000); brc != SQLITE_OK) {
    return std::unexpected(make_error(db, brc));
  }
  if (options.register_fts_shim) {
    if (auto r = register_fts_shim(db); !r) return std::unexpected(std::move(r.error()));
  }
  return conn;
}

Connection::~Connection() {
  // Cached statements belong to this connection and are finalized while it is still open. The
  // cache's own destructor then finds nothing left.
  cache_.clear();
  sqlite3_close_v2(db_);
}

// When one of several statements fails, the later ones do not run, and the earlier ones keep their
// effect unless a transaction undoes them.
SqlResult<void> Connection::exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    SqliteError e = make_error(db_, rc);
    // sqlite3_exec's own message is preferred; it is copied before the buffer is freed.
    if (msg != nullptr) e.message = msg;
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  sqlite3_free(msg);
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(make_error(db_, rc));
  }
  // Text holding only blanks or comments compiles without error to a null statement, so it is
  // turned into an error here.
  if (stmt == nullptr) return std::unexpected(make_error(SQLITE_MISUSE, "empty statement"));
  // With no home cache, the statement is finalized on release.
  return Statement(stmt, nullptr, {});
}

// The key is the exact SQL text, so a difference in spacing makes a separate entry. A miss puts
// nothing in the cache yet; the statement enters it when first released.
SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  std::string key(sql);
  if (sqlite3_stmt* s = cache_.take(key)) return Statement(s, &cache_, std::move(key));
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(make_error(db_, rc));
  }
  if (stmt == nullptr) return std::unexpected(make_error(SQLITE_MISUSE, "empty statement"));
  return Statement(stmt, &cache_, std::move(key));
}

// ---------------------------------------------------------------------------
// Transaction

SqlResult<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no database lock until the first read or write, so a busy database shows up in
  // a later statement. SQLite rejects a BEGIN inside an open transaction.
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(conn);
}

Transaction::~Transaction() {
  // conn_ is null after a commit or a move. The second test matters because SQLite rolls back by
  // itself after some errors, and a ROLLBACK would then fail.
  if (conn_ != nullptr && conn_->in_transaction()) {
    // A failed ROLLBACK leaves nothing better to do; the next job checks again.
    (void)conn_->exec("ROLLBACK");
  }
}

SqlResult<void> Transaction::commit() {
  // Clearing conn_ first disarms the destructor. Call commit at most once, and not on a moved-from
  // object, since conn_ is then null.
  Connection* c = std::exchange(conn_, nullptr);
  auto r = c->exec("COMMIT");
  if (!r) {
    // Leave no half transaction behind after a failed COMMIT.
    if (c->in_transaction()) (void)c->exec("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace tarvell::persistence
