/*
 * Pins down the thin layer over SQLite: typed column getters, bindings, error details, the
 * statement cache, transactions and opening a connection. The tests work on private in-memory
 * databases from `memory`, apart from the one that opens a bad path. Several reach the raw
 * `sqlite3` handles to compare statement pointers or to prepare statements outside the cache.
 */
#include "persistence/sqlite.h"

#include <gtest/gtest.h>

namespace tarvell::persistence {
namespace {

std::unique_ptr<Connection> memory() {
  auto c = Connection::open(":memory:");
  // An EXPECT, because an ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// One value of each storage class, read with each strict getter.
TEST(StatementTest, StrictGettersAcceptOnlyTheirTypes) {
  auto conn = memory();
  struct Case {
    const char* expr;
    bool text_ok, opt_text_ok, int_ok, real_ok;
  };
  // SQLite itself converts between types on reading, so text would quietly read as the integer 0.
  // Here only an integer read as a real is let through, NULL is accepted by `optional_text` alone,
  // and a blob by none of the four getters.
  const Case cases[] = {
      {"NULL", false, true, false, false},
      {"42", false, false, true, true},
      {"1.5", false, false, false, true},
      {"'abc'", true, true, false, false},
      {"x'00ff'", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto stmt = conn->prepare(std::string("SELECT ") + c.expr);
    ASSERT_TRUE(stmt.has_value());
    ASSERT_EQ(stmt->step().value(), true);
    EXPECT_EQ(stmt->text(0).has_value(), c.text_ok);
    EXPECT_EQ(stmt->optional_text(0).has_value(), c.opt_text_ok);
    EXPECT_EQ(stmt->int64(0).has_value(), c.int_ok);
    EXPECT_EQ(stmt->real(0).has_value(), c.real_ok);
  }
}

TEST(StatementTest, ValuesReadBack) {
  auto conn = memory();
  auto stmt = conn->prepare("SELECT ?1, ?2, ?3, 7");
  ASSERT_TRUE(stmt.has_value());
  // The text has a NUL inside, so it survives only if its length is passed on, both when binding
  // and when reading back.
  ASSERT_TRUE(stmt->bind_text(1, std::string_view("h\0i", 3)).has_value());
  ASSERT_TRUE(stmt->bind_int64(2, INT64_MIN).has_value());
  ASSERT_TRUE(stmt->bind_null(3).has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(0).value(), std::string("h\0i", 3));
  EXPECT_EQ(stmt->int64(1).value(), INT64_MIN);
  EXPECT_EQ(stmt->optional_text(2).value(), std::nullopt);
  EXPECT_DOUBLE_EQ(stmt->real(3).value(), 7.0);
  // After the single row, a step reports false, which means the rows are done and is not an error.
  EXPECT_FALSE(stmt->step().value());
}

TEST(StatementTest, TypeErrorIsAMismatchWithAMessage) {
  auto conn = memory();
  auto stmt = conn->prepare("SELECT 'x' AS launches");
  ASSERT_TRUE(stmt->step().value());
  auto r = stmt->int64(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().primary, SQLITE_MISMATCH);
  // The message must name the column, so a bad row can be traced to its field.
  EXPECT_NE(r.error().message.find("launches"), std::string::npos);
}

TEST(StatementTest, PrepareErrorCarriesSqliteMessage) {
  auto conn = memory();
  auto stmt = conn->prepare("SELECT * FROM missing_table");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(stmt.error().primary, SQLITE_ERROR);
  EXPECT_EQ(stmt.error().message, "no such table: missing_table");
}

TEST(StatementCacheTest, StatementsReturnResetAndAreReused) {
  auto conn = memory();
  sqlite3_stmt* first = nullptr;
  {
    auto s = conn->prepare_cached("SELECT ?1");
    ASSERT_TRUE(s.has_value());
    first = s->raw();
    ASSERT_TRUE(s->bind_int64(1, 5).has_value());
    // The statement is left standing on its row, so it has to be reset on its way back to the
    // cache.
    ASSERT_TRUE(s->step().value());
    EXPECT_EQ(conn->cache().size(), 0u);  // out of the cache while in use
  }
  EXPECT_EQ(conn->cache().size(), 1u);
  auto s = conn->prepare_cached("SELECT ?1");
  ASSERT_TRUE(s.has_value());
  // The same pointer shows that the statement was reused, not prepared again.
  EXPECT_EQ(s->raw(), first);
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->column_type(0), SQLITE_NULL);  // bindings were cleared
}

TEST(StatementCacheTest, EvictsLeastRecentlyUsed) {
  StatementCache cache(2);
  auto conn = memory();
  auto prep = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn->raw(), sql, -1, &s, nullptr), SQLITE_OK);
    return s;
  };
  cache.give_back("SELECT 1", prep("SELECT 1"));
  cache.give_back("SELECT 2", prep("SELECT 2"));
  // Taking "SELECT 1" out and giving it back makes "SELECT 2" the oldest, so "SELECT 2" is the one
  // that goes when a third arrives at a capacity of 2.
  sqlite3_stmt* one = cache.take("SELECT 1");
  ASSERT_NE(one, nullptr);
  cache.give_back("SELECT 1", one);  // now most recent
  cache.give_back("SELECT 3", prep("SELECT 3"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.take("SELECT 2"), nullptr);
  sqlite3_stmt* again = cache.take("SELECT 1");
  EXPECT_EQ(again, one);
  // A statement taken out of the cache belongs to the taker, who must give it back or finalize it.
  sqlite3_finalize(again);
}

TEST(StatementCacheTest, HoldsEverySearchShape) {
  // 16 search statement shapes plus the upsert must fit without eviction.
  EXPECT_GE(StatementCache::kDefaultCapacity, 17u);
}

TEST(TransactionTest, RollsBackUnlessCommitted) {
  auto conn = memory();
  ASSERT_TRUE(conn->exec("CREATE TABLE t(x)").has_value());
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1)").has_value());
    EXPECT_TRUE(conn->in_transaction());
  }
  // The guard left its scope without a commit, so the transaction has to be over by now.
  EXPECT_FALSE(conn->in_transaction());
  {
    auto tx = Transaction::begin(*conn);
    ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto s = conn->prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(s->step().value());
  // Had the first insert survived, this would read "1,2".
  EXPECT_EQ(s->text(0).value(), "2");
}

TEST(ConnectionTest, OpenFailureIsReported) {
  // SQLite creates a missing file but not a missing folder, so this open has to fail.
  auto c = Connection::open("/nonexistent-dir-for-tarvell/x.db");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().primary, SQLITE_CANTOPEN);
  EXPECT_FALSE(c.error().message.empty());
}

// The statistics are off only if they were switched off before SQLite
// initialised; a call that initialises it earlier leaves them on silently.
TEST(ConnectionTest, LibraryKeepsNoMemoryStatistics) {
  auto c = memory();
  // The large blob makes SQLite allocate, so the high-water mark would be above 0 if statistics
  // were kept.
  ASSERT_TRUE(c->exec("CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(100000))").has_value());
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

}  // namespace
}  // namespace tarvell::persistence
