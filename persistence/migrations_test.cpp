#include "persistence/migrations.h"

#include "persistence/fts_shim.h"
#include "persistence/pool.h"
#include "persistence/test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace tarvell::persistence {
namespace {

using testing::TempDir;

// Sorted by number, so the result shows which versions were recorded but not the order in which
// they were applied.
std::vector<std::int64_t> versions(Connection& c) {
  auto s = c.prepare("SELECT version FROM schema_version ORDER BY version");
  EXPECT_TRUE(s.has_value());
  std::vector<std::int64_t> out;
  while (s->step().value()) out.push_back(s->int64(0).value());
  return out;
}

// name -> sql of every table, index and trigger.
std::map<std::string, std::string> schema(Connection& c) {
  // SQLite stores a NULL sql for the indexes it creates itself for UNIQUE and PRIMARY KEY
  // constraints; COALESCE turns that into an empty text.
  auto s = c.prepare("SELECT name, COALESCE(sql, '') FROM sqlite_master");
  EXPECT_TRUE(s.has_value());
  std::map<std::string, std::string> out;
  while (s->step().value()) out[s->text(0).value()] = s->text(1).value();
  return out;
}

std::set<std::string> tables(Connection& c) {
  // FTS5 keeps its data in shadow tables such as files_fts_data, which are left out here. In LIKE,
  // `_` stands for exactly one character, so the pattern needs at least one more after "files_fts"
  // and the virtual table itself stays in the result.
  auto s = c.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'files_fts_%'");
  std::set<std::string> out;
  while (s->step().value()) out.insert(s->text(0).value());
  return out;
}

std::int64_t count(Connection& c, const std::string& table) {
  // A table name cannot be a bound parameter, so it is joined into the statement; callers pass
  // literals.
  auto s = c.prepare("SELECT count(*) FROM " + table);
  EXPECT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(s->step().value());
  return s->int64(0).value();
}

std::string pragma(Connection& c, const std::string& name) {
  auto s = c.prepare("PRAGMA " + name);
  EXPECT_TRUE(s->step().value());
  return s->column_type(0) == SQLITE_TEXT ? s->text(0).value()
                                          : std::to_string(s->int64(0).value());
}

// Builds a file at `version` with the migration list's own batches.
void make_at_version(const std::filesystem::path& file, std::int64_t version) {
  auto c = Connection::open(file.string());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL PRIMARY KEY)"));
  for (const auto& m : migrations::all()) {
    // Relies on the ascending order of the list. For version 4 the loop stops at 5, so files_fts
    // is still the unicode61 table of migration 2.
    if (m.version > version) break;
    ASSERT_TRUE((*c)->exec(m.batch).has_value()) << m.version;
    ASSERT_TRUE((*c)->exec(("INSERT INTO schema_version VALUES (" + std::to_string(m.version) + ")").c_str()));
  }
}

TEST(MigrationsTest, ListIsSevenAscendingVersions) {
  auto list = migrations::all();
  ASSERT_EQ(list.size(), 7u);
  // Index i holds version i + 1, which rules out gaps and duplicates as well as a wrong order.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
}

TEST(MigrationsTest, NewFileGetsEveryMigrationAndTheSchema) {
  TempDir dir;
  auto db = Db::open(dir.file("tarvell.db"));
  ASSERT_TRUE(db.has_value()) << db.error().message;
  auto w = db->writer()->lock();
  EXPECT_EQ(versions(*w), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(tables(*w), (std::set<std::string>{"schema_version", "applications", "frecency",
                                               "files_fts", "usage", "plugin_calls",
                                               "plugin_state"}));
  auto s = schema(*w);
  // Migration 1 creates this table and migration 4 drops it, so a new file must end up without it.
  EXPECT_EQ(s.count("applications_fts"), 0u);
  EXPECT_NE(s["files_fts"].find("tokenize='trigram remove_diacritics 1'"), std::string::npos);
  // This is the text of the statement in run(), which creates the table before migration 1 gets to
  // it. SQLite leaves IF NOT EXISTS out of the stored text.
  EXPECT_EQ(s["schema_version"],
            "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY)");
  EXPECT_NE(s["applications"].find(
                "updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))"),
            std::string::npos);
  EXPECT_NE(s["usage"].find("PRIMARY KEY (kind, key)"), std::string::npos);
  // Column order of a table as declared.
  auto cols = w->prepare("SELECT group_concat(name, ',') FROM pragma_table_info('plugin_state')");
  ASSERT_TRUE(cols->step().value());
  EXPECT_EQ(cols->text(0).value(), "plugin,key,value,updated_at");
}

TEST(MigrationsTest, ConnectionSettings) {
  TempDir dir;
  auto db = Db::open(dir.file("tarvell.db"));
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE(db->shared_connection());
  {
    auto w = db->writer()->lock();
    EXPECT_EQ(pragma(*w, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*w, "synchronous"), "1");
    EXPECT_EQ(pragma(*w, "foreign_keys"), "1");
    EXPECT_EQ(pragma(*w, "journal_size_limit"), "4194304");
    EXPECT_EQ(pragma(*w, "query_only"), "0");
  }
  auto r = db->reader()->lock();
  // The reader never sets this itself: WAL mode is recorded in the database file, so the writer's
  // setting carries over. query_only belongs to one connection and differs between the two.
  EXPECT_EQ(pragma(*r, "journal_mode"), "wal");
  EXPECT_EQ(pragma(*r, "query_only"), "1");
}

TEST(MigrationsTest, VersionFourWithFilesIsMigratedAndEmptied) {
  TempDir dir;
  const auto file = dir.file("tarvell.db");
  make_at_version(file, 4);
  {
    // The version 4 table uses the built-in unicode61 tokenizer, so this connection can fill it
    // without the shim.
    auto c = Connection::open(file.string(), ConnectionOptions{.register_fts_shim = false});
    ASSERT_TRUE((*c)->exec("INSERT INTO files_fts(name, path) VALUES ('a.txt', '/a.txt'), ('b', '/b')"));
    ASSERT_TRUE((*c)->exec("INSERT INTO usage(kind, key, launches) VALUES ('app', '1', 3)"));
  }
  auto db = Db::open(file);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  auto w = db->writer()->lock();
  EXPECT_EQ(versions(*w), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  // Migration 5 replaces the table, so both rows inserted above are gone.
  EXPECT_EQ(count(*w, "files_fts"), 0);
  EXPECT_EQ(count(*w, "usage"), 1);  // other data kept
  EXPECT_NE(schema(*w)["files_fts"].find("trigram remove_diacritics 1"), std::string::npos);
}

TEST(MigrationsTest, VersionSevenRunsNothing) {
  TempDir dir;
  const auto file = dir.file("tarvell.db");
  {
    auto db = Db::open(file);
    ASSERT_TRUE(db.has_value());
    auto w = db->writer()->lock();
    // This row is the witness: if migration 5 ran again on the second open, it would drop the
    // table and the count below would be 0.
    ASSERT_TRUE(w->exec("INSERT INTO files_fts(name, path) VALUES ('a', '/a')"));
  }
  std::map<std::string, std::string> before;
  {
    auto c = Connection::open(file.string());
    before = schema(**c);
  }
  auto db = Db::open(file);
  ASSERT_TRUE(db.has_value());
  auto w = db->writer()->lock();
  EXPECT_EQ(schema(*w), before);
  EXPECT_EQ(count(*w, "files_fts"), 1);
  EXPECT_EQ(versions(*w).size(), 7u);
}

TEST(MigrationsTest, NewerVersionOpensAndRunsNothing) {
  TempDir dir;
  const auto file = dir.file("tarvell.db");
  {
    auto c = Connection::open(file.string());
    ASSERT_TRUE((*c)->exec("CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY);"
                           "INSERT INTO schema_version VALUES (9)"));
  }
  auto db = Db::open(file);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  auto w = db->writer()->lock();
  // The stored maximum of 9 is above the whole list, so no batch runs, no version is added and the
  // unknown schema is left as it is.
  EXPECT_EQ(versions(*w), (std::vector<std::int64_t>{9}));
  EXPECT_EQ(tables(*w), (std::set<std::string>{"schema_version"}));
}

TEST(MigrationsTest, FailingMigrationKeepsEarlierVersions) {
  if (!fts_shim_needed()) GTEST_SKIP() << "the linked SQLite has remove_diacritics";
  TempDir dir;
  const auto file = dir.file("tarvell.db");
  auto db = Db::open(file, DbOptions{.register_fts_shim = false});
  // Without the shim, migration 5 asks for a trigram option that the linked SQLite rejects.
  // Versions 1 to 4 were committed by then, each in its own transaction, and must still be there
  // afterwards.
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().primary, SQLITE_ERROR);
  EXPECT_EQ(db.error().message, "error in tokenizer constructor");
  auto c = Connection::open(file.string(), ConnectionOptions{.register_fts_shim = false});
  EXPECT_EQ(versions(**c), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // Migration 5 was rolled back whole: the old files_fts is still there.
  EXPECT_NE(schema(**c)["files_fts"].find("unicode61"), std::string::npos);
  EXPECT_FALSE((*c)->in_transaction());
  // The same file opens once the tokenizer is there.
  auto again = Db::open(file);
  ASSERT_TRUE(again.has_value()) << again.error().message;
}

TEST(MigrationsTest, InMemoryIsMigratedOnOneConnection) {
  auto db = Db::open_in_memory();
  ASSERT_TRUE(db.has_value()) << db.error().message;
  EXPECT_TRUE(db->shared_connection());
  auto c = db->writer()->lock();
  EXPECT_EQ(versions(*c).size(), 7u);
  // The single connection also serves as the writer, so it must not be put into query_only mode as
  // a file's reader is.
  EXPECT_EQ(pragma(*c, "query_only"), "0");
}

TEST(MigrationsTest, InMemoryFailsWithoutTheShimOnOldSqlite) {
  if (!fts_shim_needed()) GTEST_SKIP();
  auto db = Db::open_in_memory(DbOptions{.register_fts_shim = false});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().primary, SQLITE_ERROR);
}

TEST(MigrationsTest, NotADatabaseFails) {
  TempDir dir;
  const auto file = dir.file("tarvell.db");
  {
    // The file needs content, because SQLite treats an empty one as a new database. It is longer
    // than the 100-byte header and does not start with SQLite's signature.
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("this is certainly not an SQLite database file, it is just some text\n"
               "padded long enough to fill the header ................................\n", f);
    std::fclose(f);
  }
  auto db = Db::open(file);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().primary, SQLITE_NOTADB);
}

}  // namespace
}  // namespace tarvell::persistence
