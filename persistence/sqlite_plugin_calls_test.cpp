/*
 * Checks the per-plugin history of recent queries on a real database file. Tests mostly go through
 * `record`, which asserts success, and `recent`, which gives the newest query first; the failure
 * cases call the store directly so they can look at the error, and use plain SQL to bring the
 * fault about.
 */
#include "persistence/sqlite_plugin_calls.h"

#include "persistence/store_fixture.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvell::persistence {
namespace {

using Texts = std::vector<std::string>;

class PluginCallsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The store needs the database and pool that the base `SetUp` opens, so it can't be built
    // earlier.
    calls_ = std::make_shared<SqlitePluginCalls>(db(), pool());
  }
  void record(const std::string& plugin, const std::string& q, std::size_t keep = 10) {
    auto r = run(calls_->record(plugin, q, keep));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  Texts recent(const std::string& plugin, std::size_t limit = 100) {
    auto r = run(calls_->recent(plugin, limit));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // A failed read is reported by the EXPECT above and then counts as an empty list, so the
    // calling test goes on.
    return r.value_or(Texts{});
  }
  std::shared_ptr<SqlitePluginCalls> calls_;
};

TEST_F(PluginCallsTest, TrimsAndMovesRepeatsToTheFront) {
  record("weather", "  weather  ");
  EXPECT_EQ(recent("weather"), Texts{"weather"});
  record("weather", "other");
  record("weather", "weather");
  EXPECT_EQ(recent("weather"), (Texts{"weather", "other"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM plugin_calls"), 2);
  // An ideographic space, a tab and a no-break space must be trimmed too, or this would become a
  // third row.
  record("weather", "\u3000\tweather\u00A0");
  EXPECT_EQ(recent("weather").size(), 2u);
  // The bound is in milliseconds; a time in seconds would be about a thousand times too small.
  EXPECT_GT(scalar("SELECT min(last_used) FROM plugin_calls"), 1'600'000'000'000);
}

TEST_F(PluginCallsTest, KeepTrimsPerPlugin) {
  record("p", "a", 2);
  record("q", "z", 2);
  record("p", "b", 2);
  record("p", "c", 2);
  EXPECT_EQ(recent("p"), (Texts{"c", "b"}));
  record("p", "a", 2);
  EXPECT_EQ(recent("p"), (Texts{"a", "c"}));
  EXPECT_EQ(recent("q"), Texts{"z"});
  // The largest keep must act as no limit: all three rows stay.
  record("p", "d", std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(recent("p"), (Texts{"d", "a", "c"}));
  // A keep of 0 drops even the query just recorded, and only for this plugin.
  record("p", "e", 0);
  EXPECT_TRUE(recent("p").empty());
  EXPECT_EQ(recent("q"), Texts{"z"});
}

TEST_F(PluginCallsTest, RecentLimits) {
  record("p", "a");
  record("p", "b");
  EXPECT_TRUE(recent("p", 0).empty());
  EXPECT_EQ(recent("p", 1), Texts{"b"});
  EXPECT_EQ(recent("p", std::numeric_limits<std::size_t>::max()).size(), 2u);
  EXPECT_TRUE(recent("never").empty());
}

TEST_F(PluginCallsTest, FailedInsertKeepsTheEarlierRow) {
  record("p", "a");
  record("p", "b");
  // Make every later insert fail on the writer connection.
  exec("CREATE TEMP TRIGGER no_insert BEFORE INSERT ON main.plugin_calls "
       "BEGIN SELECT RAISE(ABORT, 'disk is read-only for this test'); END");
  auto r = run(calls_->record("p", "a", 10));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_storage());
  EXPECT_EQ(testing::sqlite_message(r.error()), "disk is read-only for this test");
  // The repeat of "a" must change nothing when its insert fails: neither its row nor the order.
  EXPECT_EQ(recent("p"), (Texts{"b", "a"}));
  exec("DROP TRIGGER no_insert");
  record("p", "a");
  EXPECT_EQ(recent("p"), (Texts{"a", "b"}));
}

TEST_F(PluginCallsTest, NonTextQueryIsAStorageError) {
  // A blob where text belongs must give an error, not a skipped or converted row.
  exec("INSERT INTO plugin_calls VALUES ('p', x'01', 0)");
  auto r = run(calls_->recent("p", 10));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_storage());
}

}  // namespace
}  // namespace tarvell::persistence
