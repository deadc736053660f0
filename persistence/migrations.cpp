#include "persistence/migrations.h"

#include <array>

namespace tarvell::persistence::migrations {

namespace {

// Must stay in ascending order, because run() applies the entries as they stand. A database that
// has recorded a version skips that batch from then on, so a schema change needs a new entry
// instead of an edit. Migration 5 drops files_fts before creating it with another tokenizer, which
// empties the file index.
constexpr std::array<Migration, 7> kMigrations{{
    {1, R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS applications (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    bundle_id TEXT,
    icon_path TEXT,
    version TEXT,
    updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE VIRTUAL TABLE IF NOT EXISTS applications_fts USING fts5(
    display_name,
    bundle_id,
    path_stem,
    content='applications',
    content_rowid='id',
    tokenize='unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS frecency (
    app_id INTEGER PRIMARY KEY REFERENCES applications(id) ON DELETE CASCADE,
    launches INTEGER NOT NULL DEFAULT 0,
    last_launch INTEGER
);
)sql"},
    {2, R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(
    name,
    path,
    tokenize='unicode61 remove_diacritics 2'
);
)sql"},
    {3, R"sql(
CREATE TABLE IF NOT EXISTS usage (
    kind TEXT NOT NULL,
    key TEXT NOT NULL,
    launches INTEGER NOT NULL DEFAULT 0,
    last_launch INTEGER,
    PRIMARY KEY (kind, key)
);
)sql"},
    {4, R"sql(
DROP TABLE IF EXISTS applications_fts;
)sql"},
    {5, R"sql(
DROP TABLE IF EXISTS files_fts;
CREATE VIRTUAL TABLE files_fts USING fts5(
    name,
    path,
    tokenize='trigram remove_diacritics 1'
);
)sql"},
    {6, R"sql(
CREATE TABLE IF NOT EXISTS plugin_calls (
    plugin TEXT NOT NULL,
    query TEXT NOT NULL,
    last_used INTEGER NOT NULL,
    PRIMARY KEY (plugin, query)
);
)sql"},
    {7, R"sql(
CREATE TABLE IF NOT EXISTS plugin_state (
    plugin TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (plugin, key)
);
)sql"},
}};

SqlResult<void> apply(Connection& conn, const Migration& m) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = conn.exec(m.batch); !r) return r;
  auto stmt = conn.prepare("INSERT INTO schema_version(version) VALUES(?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_int64(1, m.version); !r) return r;
  if (auto r = stmt->run(); !r) return r;
  return tx->commit();  // the guard rolls back on every earlier return
}

}  // namespace

std::span<const Migration> all() { return kMigrations; }

SqlResult<std::int64_t> current_version(Connection& conn) {
  auto stmt = conn.prepare("SELECT MAX(version) FROM schema_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // MAX() over an empty table still yields one row, holding NULL, so the type check is what turns
  // "nothing recorded" into 0.
  if (!*row || stmt->column_type(0) == SQLITE_NULL) return std::int64_t{0};
  return stmt->int64(0);
}

SqlResult<void> run(Connection& conn) {
  // These run outside a transaction: SQLite cannot switch to WAL inside one and ignores a
  // foreign_keys change there.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                             "PRAGMA foreign_keys = ON", "PRAGMA journal_size_limit = 4194304"}) {
    if (auto r = conn.exec(pragma); !r) return r;
  }
  // current_version() fails on a missing table, so it is created before the first read; migration
  // 1 then finds it present.
  if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL PRIMARY KEY)");
      !r) {
    return r;
  }
  auto current = current_version(conn);
  if (!current) return std::unexpected(std::move(current.error()));
  for (const Migration& m : kMigrations) {
    // With 4 stored, 5, 6 and 7 run; with 9 stored, nothing does.
    if (m.version <= *current) continue;
    if (auto r = apply(conn, m); !r) return r;
  }
  return {};
}

}  // namespace tarvell::persistence::migrations
