/*
 * Checks the boost formula on its own with fixed times, then the store against a real database.
 * The store tests go through the public coroutines, driven to completion by run(), and use exec()
 * to plant rows that record() would not write, such as negative counts, NULL times and unknown
 * kinds.
 */
#include "persistence/sqlite_frecency.h"

#include "persistence/store_fixture.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvell::persistence {
namespace {

using domain::UsageEntry;
using domain::UsageKind;

constexpr std::int64_t kDay = 86400;

TEST(FrecencyBoostTest, TableOfValues) {
  struct Case {
    std::uint64_t launches;
    std::int64_t age_days;
    float boost;
  };
  // The rows with 147 and 148 launches stand on either side of the frequency cap. With 148
  // launches the frequency is 1, so the 30-day row shows recency alone: 0.5 + 0.5 / e = 0.6839.
  // After 365 days the decaying part is below the tolerance, which leaves 0.5.
  const Case cases[] = {
      {0, 0, 0.0f},       {1, 0, 0.1386f},   {3, 0, 0.2773f},   {10, 0, 0.4796f},
      {10, 1, 0.4717f},   {10, 7, 0.4297f},  {10, 30, 0.3280f}, {10, 90, 0.2517f},
      {50, 0, 0.7864f},   {147, 0, 0.9994f}, {148, 0, 1.0f},    {148, 30, 0.6839f},
      {1000, 365, 0.5f},
  };
  const std::int64_t now = 1'700'000'000;
  for (const Case& c : cases) {
    EXPECT_NEAR(frecency_boost(c.launches, now - c.age_days * kDay, now), c.boost, 1e-4)
        << c.launches << " launches, " << c.age_days << " days";
  }
}

TEST(FrecencyBoostTest, ExtremesStayFinite) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A last launch in the future counts as now.
  EXPECT_NEAR(frecency_boost(10, kMax, 0), 0.4796f, 1e-4);
  // The raw age is -50 and is raised to 0, so the result equals that of ten launches just now.
  EXPECT_NEAR(frecency_boost(10, 100, 50), 0.4796f, 1e-4);
  // The age saturates instead of overflowing.
  EXPECT_NEAR(frecency_boost(10, kMin, kMax), 0.4796f * 0.5f, 1e-4);
  // The logarithm of the largest count is about 44.4, which divided by 5 is far above 1, so the
  // cap decides the result.
  EXPECT_NEAR(frecency_boost(std::numeric_limits<std::uint64_t>::max(), 0, 0), 1.0f, 1e-6);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(5, 7), -2);
}

// The base SetUp runs first because the store is built from db() and pool(). The helpers unwrap
// results with non-fatal checks, so a failed call is reported and the test goes on with the
// fallback value.
class UsageStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = std::make_shared<SqliteFrecencyStore>(db(), pool());
  }
  std::vector<UsageEntry> top(std::optional<UsageKind> kind, std::size_t limit) {
    auto r = run(store_->top(kind, limit));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::vector<UsageEntry>{});
  }
  float boost(UsageKind kind, const std::string& key) {
    auto r = run(store_->boost(kind, key));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // -1 lies outside the range of a boost, so a failed call cannot pass for the valid answer 0.
    return r.value_or(-1.0f);
  }
  std::shared_ptr<SqliteFrecencyStore> store_;
};

TEST_F(UsageStoreTest, RecordCountsLaunchesAtTheCurrentSecond) {
  // The database takes its own time inside the statement, so the stored second is checked against
  // clock readings from before and after the call.
  const std::int64_t before = unix_now();
  ASSERT_TRUE(run(store_->record(UsageKind::App, "42")).has_value());
  const std::int64_t after = unix_now();
  auto rows = top(std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "42");
  EXPECT_EQ(rows[0].kind, UsageKind::App);
  EXPECT_EQ(rows[0].launches, 1u);
  EXPECT_GE(rows[0].last_launch, before);
  EXPECT_LE(rows[0].last_launch, after);
  ASSERT_TRUE(run(store_->record(UsageKind::App, "42")).has_value());
  EXPECT_EQ(top(std::nullopt, 10).at(0).launches, 2u);
  EXPECT_EQ(scalar("SELECT kind = 'app' FROM usage"), 1);
}

TEST_F(UsageStoreTest, Boost) {
  EXPECT_EQ(boost(UsageKind::App, "never"), 0.0f);
  ASSERT_TRUE(run(store_->record(UsageKind::File, "/tmp/a.txt")).has_value());
  // One launch just now: ln 2 / 5 = 0.1386 with a recency of 1.
  EXPECT_NEAR(boost(UsageKind::File, "/tmp/a.txt"), 0.1386f, 1e-4);
  EXPECT_EQ(boost(UsageKind::App, "/tmp/a.txt"), 0.0f);  // the kind is part of the key
  exec("INSERT INTO usage VALUES ('app', 'old', 148, strftime('%s','now') - 30 * 86400)");
  EXPECT_NEAR(boost(UsageKind::App, "old"), 0.684f, 1e-3);
  exec("INSERT INTO usage VALUES ('app', 'neg', -5, strftime('%s','now'))");
  EXPECT_EQ(boost(UsageKind::App, "neg"), 0.0f);
}

TEST_F(UsageStoreTest, TopOrdersFiltersAndLimits) {
  // By raw count the order is x (9), /f (7), b and a (5 each, b launched later), /g (1), neg (-3).
  // The row x has a kind that does not map to UsageKind, so it is missing from the result.
  exec("INSERT INTO usage VALUES ('app', 'a', 5, 100), ('file', '/f', 7, 50), "
       "('app', 'b', 5, 200), ('file', '/g', 1, NULL), ('other', 'x', 9, 1), "
       "('app', 'neg', -3, 10)");
  // The largest size_t exercises the clamp of the limit; all the rows must still come back.
  auto all = top(std::nullopt, std::numeric_limits<std::size_t>::max());
  std::vector<std::string> keys;
  for (auto& e : all) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/f", "b", "a", "/g", "neg"}));
  EXPECT_EQ(all[3].last_launch, 0);  // NULL reads as 0
  EXPECT_EQ(all[4].launches, 0u);    // a negative count reads as 0
  // The unknown kind is skipped but used up one place of the limit.
  EXPECT_EQ(top(std::nullopt, 2).size(), 1u);
  EXPECT_TRUE(top(std::nullopt, 0).empty());
  for (auto& e : top(UsageKind::File, 10)) EXPECT_EQ(e.kind, UsageKind::File);
  EXPECT_EQ(top(UsageKind::File, 10).size(), 2u);
  EXPECT_EQ(top(UsageKind::App, 10).size(), 3u);
}

TEST_F(UsageStoreTest, WrongColumnTypesAreStorageErrors) {
  // The text 'many' cannot be converted to an integer, so it stays text in the column. It is not
  // NULL either, so COALESCE in the boost query passes it on to the integer read, which fails.
  exec("INSERT INTO usage VALUES ('app', 'a', 'many', 100)");
  auto t = run(store_->top(std::nullopt, 10));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().is_storage());
  auto b = run(store_->boost(UsageKind::App, "a"));
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().is_storage());
  // The connection goes on serving.
  exec("DELETE FROM usage");
  EXPECT_TRUE(run(store_->top(std::nullopt, 10)).has_value());
}

// record() writes through the writer and top() reads through the reader, so this holds only if
// both reach the same in-memory database. Separate plain in-memory connections in SQLite would
// each have their own.
TEST_F(UsageStoreTest, InMemoryDatabase) {
  auto mem = Db::open_in_memory();
  ASSERT_TRUE(mem.has_value());
  SqliteFrecencyStore store(*mem, pool());
  ASSERT_TRUE(run(store.record(UsageKind::App, "1")).has_value());
  auto t = run(store.top(std::nullopt, 5));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 1u);
}

}  // namespace
}  // namespace tarvell::persistence
